// Planted for the layering check's test: the driver using the layers below it, which is allowed.
#include "btflash/lod.h"
#include "link/hid.h"
#include "app/driver.h"
