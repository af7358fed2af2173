/*
 * Reaches up to the driver through an angle-bracket include.
 */
#include <app/driver.h>
Driver angle;
