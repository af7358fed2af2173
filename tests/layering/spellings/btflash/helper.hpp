// A header of another extension reaching up, and a header of the link the layer may not use.
#pragma once
#include "../link/transport.h"
