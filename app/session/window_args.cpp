// The window programs' command line; see window_args.h.
#include "app/session/window_args.h"

#include <CLI/CLI.hpp>

#include "app/session/kept_captures.h"

namespace veltisp::app {
namespace {

// Every description starts in one column, the widest option's, and no line passes 80 columns, so
// that the help reads as a table in any terminal.
constexpr const char* kHelp =
    "Usage: veltisp [options] [project.isp]\n"
    "Updates the firmware of the controller's Bluetooth chip over USB.\n"
    "\n"
    "Options:\n"
    "  -h, --help             Displays help on commandline options.\n"
    "  -v, --version          Displays version information.\n"
    "  --virtual <dir>        Use the virtual controllers served in <dir> instead of\n"
    "                         USB.\n"
    "  --simulate             Plug in an emulated controller a second after start\n"
    "                         (F5 unplugs it, F6 plugs it back).\n"
    "  --fault <kind[=n]>     With --simulate: a fault of the simulated controller\n"
    "                         (drop-output=N corrupt-input=N silent-after=N\n"
    "                         unplug-after=N bad-check); repeat for more.\n"
    "  --chip-id <word>       With --simulate: the identification word it answers.\n"
    "  --allow-test-firmware  Write this build's test firmware into real controllers\n"
    "                         too (it replaces their firmware with test data: only\n"
    "                         for testing the tool on a spare device).\n"
    "  --no-capture           Keep no capture of the updates in the state folder\n"
    "                         (VELTISP_NO_CAPTURE=1 does the same).\n"
    "  --verbose              Also write the trace to stderr.\n"
    "\n"
    "Arguments:\n"
    "  project                Project file (.isp), optional.\n";

std::string Help() { return kHelp; }

}  // namespace

std::variant<WindowArgs, WindowExit> ParseWindowArgs(const std::vector<std::string>& args) {
  WindowArgs out;
  // A window paces the simulated controller like a USB full-speed interrupt endpoint, so that the
  // whole image takes long enough for the bar and the percentage to be watched, and plugs it in
  // only when the window is up (and again on its simulator key), as a person would.
  out.setup.devices.simulatedLatencyUs = 1000;
  out.setup.devices.plugSimulatedAtOpen = false;
  CLI::App cli("", "veltisp");
  cli.set_help_flag();
  bool help = false;
  bool version = false;
  std::vector<std::string> projects;
  cli.add_flag("-h,--help", help);
  cli.add_flag("-v,--version", version);
  cli.add_option("--virtual", out.setup.devices.virtualDir)->type_name("DIR");
  cli.add_flag("--simulate", out.setup.devices.simulate);
  cli.add_option("--fault", out.setup.devices.faults)->allow_extra_args(false);
  cli.add_option("--chip-id", out.setup.devices.chipId);
  cli.add_flag("--allow-test-firmware", out.setup.devices.allowTestFirmware);
  bool noCapture = false;
  cli.add_flag("--no-capture", noCapture);
  cli.add_flag("--verbose", out.verbose);
  cli.add_option("project", projects);
  // CLI11 reads a vector from its end: the arguments go in last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return WindowExit{2, std::string("veltisp: ") + e.what() + "\n" + Help()};
  }
  if (help) return WindowExit{0, Help()};
  if (version) return WindowExit{0, std::string("veltisp ") + VELTISP_VERSION + "\n" VELTISP_FIRMWARE_LINE "\n"};
  if (projects.size() > 1)
    return WindowExit{2, "veltisp: at most one project file may be named\n" + Help()};
  if (!projects.empty()) out.setup.projectPath = projects.front();
  // Every update's capture goes beside the log, for veltisp-cli report.
  if (!noCapture && !CapturesTurnedOff()) {
    if (const std::string state = StateFolder(); !state.empty()) out.setup.captureFolder = CaptureFolder(state);
  }
  return out;
}

}  // namespace veltisp::app
