// Planted for the layering check's test: the chip protocol reaching up into the driver.
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "link/report.h"
