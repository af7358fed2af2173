// veltisp-cli: the update driver without a window. Parses the command name and the options that
// every command shares (--verbose, --help, --version) and hands the rest to the command.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/cli/commands.h"
#include "app/cli/json.h"
#include "base/trace.h"

namespace veltisp::cli {

int CommandError(int status, const std::string& message) {
  std::fprintf(stderr, "veltisp-cli: %s\n", message.c_str());
  if (JsonOutput()) PrintJson(Json{{"error", message}, {"exit_status", status}});
  return status;
}

int UsageError(const std::string& message) { return CommandError(2, message); }

namespace {

constexpr const char* kUsage =
    "usage: veltisp-cli [--verbose] COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  image   [--json] [--lod]        describe the firmware image built into the tool\n"
    "  inspect [--json] FILE           describe a LOD firmware file\n"
    "  list    [--json]                list attached controllers (in update mode)\n"
    "  info    [--json]                read the chip's identification word\n"
    "  update  [--json] [--device PATH] [--capture FILE]\n"
    "                                  write the built-in firmware into the controller\n"
    "\n"
    "Device options (list, info, update):\n"
    "  --virtual DIR    use virtual controllers served in DIR (also VELTISP_VIRTUAL_DIR)\n"
    "  --simulate       use a built-in emulated controller instead of real hardware\n"
    "\n"
    "  --verbose        write the trace to stderr\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage, file or device errors.\n";

}  // namespace
}  // namespace veltisp::cli

int main(int argc, char** argv) {
  using namespace veltisp::cli;
  Args rest;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (rest.empty() && (a == "--help" || a == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (rest.empty() && a == "--version") {
      std::printf("veltisp-cli %s\n", VELTISP_VERSION);
      return 0;
    } else {
      rest.push_back(a);
    }
  }
  for (const std::string& a : rest) {
    if (a == "--json") SetJsonOutput(true);
  }
  if (rest.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (verbose) veltisp::AttachStderrTrace();
  const std::string command = rest.front();
  rest.erase(rest.begin());
  if (command == "image") return RunImage(rest);
  if (command == "inspect") return RunInspect(rest);
  if (command == "list") return RunList(rest);
  if (command == "info") return RunInfo(rest);
  if (command == "update") return RunUpdate(rest);
  return UsageError("unknown command '" + command + "' (see veltisp-cli --help)");
}
