#include "app/cli/commands.h"

namespace veltisp::cli {
int RunInfo(const Args&) { return UsageError("info: not available yet"); }
int RunUpdate(const Args&) { return UsageError("update: not available yet"); }
}  // namespace veltisp::cli
