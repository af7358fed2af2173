// A cross build given no veltisp-describe-image of its build machine stores no description of the
// built-in image: `image` describes the embedded lines when it runs, which only takes longer.
#include "app/cli/image_description.h"

namespace veltisp::cli {

const StoredImageDescription* StoredBuiltInImageDescription() { return nullptr; }

}  // namespace veltisp::cli
