#include "app/cli/commands.h"

namespace veltisp::cli {
int RunList(const Args&) { return UsageError("list: not available yet"); }
}  // namespace veltisp::cli
