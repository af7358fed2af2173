/*
 * Reaches up to the driver by a quoted path without dots.
 */
#include "app/driver.h"
Driver quoted;
