// Planted for the layering check's test: a header of no layer (generated, say) is not judged.
#include "embedded_data.h"
#include <app/not_ours.h>
