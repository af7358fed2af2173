// Planted for the layering check's test: the emulator using the tool's own link code.
#pragma once
#  include  "link/transport.h"
