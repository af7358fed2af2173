/*
 * Climbs out of btflash with a ../ path to the driver's header.
 */
#include "../app/driver.h"
Driver relative;
