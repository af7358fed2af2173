#include "app/cli/commands.h"

namespace veltisp::cli {
int RunImage(const Args&) { return UsageError("image: not available yet"); }
int RunInspect(const Args&) { return UsageError("inspect: not available yet"); }
}  // namespace veltisp::cli
