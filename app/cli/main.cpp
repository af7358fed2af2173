// veltisp-cli: the update driver without a window. Parses the command line (the options every
// command shares, --verbose, --help and --version, and the chosen command's own) and runs the
// command.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/json.h"
#include "app/session/devices.h"
#include "base/trace.h"

namespace veltisp::cli {

int CommandError(int status, const std::string& message) {
  std::fprintf(stderr, "veltisp-cli: %s\n", message.c_str());
  if (JsonOutput()) PrintJson(Json{{"error", message}, {"exit_status", status}});
  return status;
}

int UsageError(const std::string& message) { return CommandError(2, message); }

void AddDeviceOptions(CLI::App& command, app::DeviceOptions& options) {
  command.add_option("--virtual", options.virtualDir)->type_name("DIR");
  // --simulate alone is one controller, --simulate=N that many.
  command.add_option_function<uint32_t>("--simulate", [&options](uint32_t n) {
    options.simulate = true;
    options.simulatedCount = n;
  })->expected(0, 1)->default_str("1")->type_name("N");
  // One value per --fault, repeated for more.
  command.add_option("--fault", options.faults)->allow_extra_args(false)->type_name("KIND[=N]");
  command.add_option("--chip-id", options.chipId)->type_name("WORD");
}

namespace {

constexpr const char* kUsage =
    "usage: veltisp-cli [--verbose] COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  image   [--json] [--lod]        describe the firmware image built into the tool\n"
    "  inspect [--json] FILE           describe a LOD firmware file\n"
    "  list    [--json]                list attached controllers (in update mode)\n"
    "  info    [--json]                read the chip's identification word\n"
    "  update  [--json] [--device PATH | --all] [--capture FILE]\n"
    "                                  write the built-in firmware into the controller\n"
    "                                  (--all: into every attached controller at once)\n"
    "  station [--json]                update controllers as they are plugged in, until stopped\n"
    "\n"
    "Device options (list, info, update, station):\n"
    "  --virtual DIR    use virtual controllers served in DIR (also VELTISP_VIRTUAL_DIR)\n"
    "  --simulate[=N]   use N built-in emulated controllers (1 without N) instead of hardware\n"
    "\n"
    "  --verbose        write the trace to stderr\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage, file or device errors.\n";

// The help texts are the program's own, so CLI11's generated help is switched off and each level
// takes --help as a plain flag.
int Run(int argc, char** argv) {
  CLI::App cli("", "veltisp-cli");
  cli.set_help_flag();
  cli.allow_extras();
  bool help = false;
  bool verbose = false;
  bool version = false;
  cli.add_flag("-h,--help", help);
  cli.add_flag("-v,--verbose", verbose);
  cli.add_flag("--version", version);
  std::vector<Command> commands = {AddImageCommand(cli), AddInspectCommand(cli), AddListCommand(cli),
                                   AddInfoCommand(cli), AddUpdateCommand(cli), AddStationCommand(cli)};
  std::vector<bool> commandHelp(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    CLI::App& sub = *commands[i].app;
    sub.set_help_flag();
    // What the command does not know is refused below, with the command's name.
    sub.allow_extras();
    sub.add_flag_callback("-h,--help", [&commandHelp, i] { commandHelp[i] = true; });
    sub.add_flag("-v,--verbose", verbose);
  }
  cli.require_subcommand(0, 1);

  // Known before parsing, so that a usage error is also printed as a JSON document.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) SetJsonOutput(true);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }

  const Command* chosen = nullptr;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!commands[i].app->parsed()) continue;
    chosen = &commands[i];
    if (commandHelp[i]) {
      std::fputs(chosen->help, stdout);
      return 0;
    }
  }
  if (!chosen && help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!chosen && version) {
    // The first line is the version alone, for scripts; the second names the built-in image.
    std::printf("veltisp-cli %s\n%s\n", VELTISP_VERSION, VELTISP_FIRMWARE_LINE);
    return 0;
  }
  if (!chosen) {
    const std::vector<std::string> extra = cli.remaining();
    if (extra.empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return UsageError("unknown command '" + extra.front() + "' (see veltisp-cli --help)");
  }
  const std::string name = chosen->app->get_name();
  std::vector<std::string> extra = chosen->app->remaining();
  // CLI11 keeps the "--" that ends the options among the extras; it is not one.
  std::erase(extra, "--");
  if (!extra.empty()) {
    const std::string& a = extra.front();
    return UsageError(name + (a.size() > 1 && a[0] == '-' ? ": unknown option '" : ": unexpected argument '") +
                      a + "' (see veltisp-cli " + name + " --help)");
  }
  if (verbose) AttachStderrTrace();
  return chosen->run();
}

}  // namespace
}  // namespace veltisp::cli

int main(int argc, char** argv) { return veltisp::cli::Run(argc, argv); }
