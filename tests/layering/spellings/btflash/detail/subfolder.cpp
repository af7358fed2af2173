// A new sub-folder of the layer reaching up.
#include "../../app/driver.h"
Driver subfolder;
