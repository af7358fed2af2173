// What the chip protocol may use: the ground floor and the link's one report header.
#include "base/clock.h"
#include <base/clock.h>
#include "link/report.h"
int Allowed() { return Now(); }
