/*
 * Gets Transport indirectly, through the include inside helper.hpp.
 */
#include "helper.hpp"
Transport hpp;
