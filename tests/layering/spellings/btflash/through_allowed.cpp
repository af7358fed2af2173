// Down into a folder it may use, and back up out of it.
#include "base/../app/driver.h"
Driver through_allowed;
