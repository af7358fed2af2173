// veltisp.exe: the window program for Windows. Parses the command line, sets up the log, opens the
// session with the window as its screen and, at the end, shuts the session down before the window
// goes away. The window's logic is the driver's; this file only wires the pieces.
//
//   veltisp.exe [--virtual DIR] [--simulate [--fault KIND[=N]]... [--chip-id WORD]] [--verbose]
//               [project.isp]
//
// --fault and --chip-id shape the simulated controller as veltisp-cli's do, so that a failed
// update can be shown (and tested) without a faulty controller.
// First, so that windows.h comes in with its MessageBox macro taken back (see main_window.h).
#include "app/win32/main_window.h"

#include <shellapi.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/session.h"
#include "base/clock.h"
#include "base/trace.h"

namespace {

constexpr const char* kHelp =
    "Usage: veltisp [options] [project.isp]\n"
    "Updates the firmware of the controller's Bluetooth chip over USB.\n"
    "\n"
    "Options:\n"
    "  -h, --help       Displays help on commandline options.\n"
    "  -v, --version    Displays version information.\n"
    "  --virtual <dir>  Use the virtual controllers served in <dir> instead of USB.\n"
    "  --simulate       Plug in an emulated controller a second after start (F5\n"
    "                   unplugs it, F6 plugs it back).\n"
    "  --fault <kind[=n]>  With --simulate: a fault of the simulated controller\n"
    "                   (drop-output=N corrupt-input=N silent-after=N unplug-after=N\n"
    "                   bad-check); repeat for more.\n"
    "  --chip-id <word> With --simulate: the identification word it answers.\n"
    "  --verbose        Also write the trace to stderr.\n"
    "\n"
    "Arguments:\n"
    "  project          Project file (.isp), optional.\n";

// Paces the simulated controller like a USB full-speed interrupt endpoint, so that the whole image
// takes long enough for the bar and the percentage to be watched.
constexpr uint32_t kSimulatedReportLatencyUs = 1000;

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// A window program has no console of its own: words for the person go to the standard output or
// error when the starter gave one (a console, a pipe, a test), else into a message box.
void Tell(const std::string& text, bool error) {
  HANDLE out = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE) {
    std::fputs(text.c_str(), error ? stderr : stdout);
    std::fflush(error ? stderr : stdout);
    return;
  }
  MessageBoxW(nullptr, Wide(text).c_str(), L"veltisp",
              MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

// %LOCALAPPDATA%\veltisp\veltisp.log, beside the program when the variable is missing.
std::string LogPath() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  const std::string base = local && *local ? Utf8(local) : std::string(".");
  return base + "\\veltisp\\veltisp.log";
}

struct WindowArgs {
  veltisp::app::SessionSetup setup;
  bool verbose = false;
};

std::optional<int> ParseArgs(WindowArgs& out) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) args.push_back(Utf8(argv[i]));
  LocalFree(argv);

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
  cli.add_flag("--verbose", out.verbose);
  cli.add_option("project", projects);
  try {
    cli.parse(args);  // takes them last first
  } catch (const CLI::ParseError& e) {
    Tell(std::string("veltisp: ") + e.what() + "\n" + kHelp, true);
    return 2;
  }
  if (help) {
    Tell(kHelp, false);
    return 0;
  }
  if (version) {
    Tell(std::string("veltisp ") + VELTISP_VERSION + "\n", false);
    return 0;
  }
  if (projects.size() > 1) {
    Tell(std::string("veltisp: at most one project file may be named\n") + kHelp, true);
    return 2;
  }
  if (!projects.empty()) out.setup.projectPath = projects.front();
  return std::nullopt;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // Before any window exists: each screen's own density, so that the pictures drawn for 150 % and
  // 200 % are used as they are rather than stretched by the system.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  WindowArgs args;
  if (auto status = ParseArgs(args)) return *status;
  args.setup.devices.simulatedLatencyUs = kSimulatedReportLatencyUs;
  args.setup.devices.plugSimulatedAtOpen = false;

  const std::string logPath = LogPath();
  if (veltisp::AttachFileTrace(logPath) < 0 && args.verbose)
    Tell("veltisp: cannot write the log " + logPath + "\n", true);
  if (args.verbose) veltisp::AttachStderrTrace();

  veltisp::RealClock clock;
  veltisp::win32::MainWindow window(instance);
  if (!window.Handle()) {
    Tell("veltisp: cannot make the window\n", true);
    return 1;
  }
  std::string error;
  // After the window and gone before it: the session's driver draws on the window until it is
  // shut down.
  std::unique_ptr<veltisp::app::Session> session =
      veltisp::app::Session::Open(args.setup, clock, &window, window.Poster(), error);
  if (!session) {
    Tell("veltisp: " + error + "\n", true);
    return 2;
  }
  window.AttachDriver(&session->Driver());
  window.AttachSimulator(session->Simulated());

  window.Run();

  // Joins the worker; a running exchange ends at once. Nothing reaches the window after this.
  session.reset();
  return 0;
}
