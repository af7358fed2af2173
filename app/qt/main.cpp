// veltisp: the window program. Parses the command line, sets up the log, opens the session with
// the window as its screen and, at the end, shuts the session down before the window goes away.
// The window's logic is the driver's; this file only wires the pieces.
//
//   veltisp [--virtual DIR] [--simulate] [--verbose] [project.isp]
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/main_window.h"
#include "app/qt/simulator.h"
#include "app/session/session.h"
#include "base/clock.h"
#include "base/stop_signals.h"
#include "base/trace.h"
#include "res/artwork.h"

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
    "  --verbose        Also write the trace to stderr.\n"
    "\n"
    "Arguments:\n"
    "  project          Project file (.isp), optional.\n";

// Paces the simulated controller like a USB full-speed interrupt endpoint, so that the whole image
// takes long enough for the bar and the percentage to be watched.
constexpr uint32_t kSimulatedReportLatencyUs = 1000;

// Ctrl+C and a polite kill end the window like Esc, so that the driver still shuts down and the
// emulated controller's directory is removed.
void CloseOnStopSignals(const veltisp::StopSignals& stops, QDialog& window) {
  if (!stops.Ready()) return;
  auto* notifier = new QSocketNotifier(stops.ReadFd(), QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window,
                   [&window] { window.done(QDialog::Rejected); });
}

// $XDG_STATE_HOME/veltisp/veltisp.log, with ~/.local/state when the variable is unset or empty.
std::string LogPath() {
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
  return (state + QStringLiteral("/veltisp/veltisp.log")).toStdString();
}

struct WindowArgs {
  veltisp::app::SessionSetup setup;
  bool verbose = false;
};

// What is left of the command line once Qt has taken its own options (-platform and the like).
// Answers an exit status when the program should end here.
std::optional<int> ParseArgs(const QStringList& arguments, WindowArgs& out) {
  CLI::App cli("", "veltisp");
  cli.set_help_flag();
  bool help = false;
  bool version = false;
  std::vector<std::string> projects;
  cli.add_flag("-h,--help", help);
  cli.add_flag("-v,--version", version);
  cli.add_option("--virtual", out.setup.devices.virtualDir)->type_name("DIR");
  cli.add_flag("--simulate", out.setup.devices.simulate);
  cli.add_flag("--verbose", out.verbose);
  cli.add_option("project", projects);
  std::vector<std::string> args;
  for (qsizetype i = arguments.size() - 1; i >= 1; --i) args.push_back(arguments[i].toStdString());
  try {
    cli.parse(args);  // takes them last first
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "veltisp: %s\n%s", e.what(), kHelp);
    return 2;
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (version) {
    std::printf("veltisp %s\n", VELTISP_VERSION);
    return 0;
  }
  if (projects.size() > 1) {
    std::fprintf(stderr, "veltisp: at most one project file may be named\n%s", kHelp);
    return 2;
  }
  if (!projects.empty()) out.setup.projectPath = projects.front();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("veltisp"));
  QApplication::setApplicationVersion(QStringLiteral(VELTISP_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("veltisp"));
  QApplication::setWindowIcon(veltisp::res::AppIcon());

  WindowArgs args;
  if (auto status = ParseArgs(QApplication::arguments(), args)) return *status;
  args.setup.devices.simulatedLatencyUs = kSimulatedReportLatencyUs;
  args.setup.devices.plugSimulatedAtOpen = false;

  const std::string logPath = LogPath();
  if (veltisp::AttachFileTrace(logPath) < 0)
    std::fprintf(stderr, "veltisp: cannot write the log %s\n", logPath.c_str());
  if (args.verbose) veltisp::AttachStderrTrace();

  veltisp::RealClock clock;
  // Made before the window, whose notifier watches its pipe, and so gone after it.
  veltisp::StopSignals stopSignals;
  veltisp::qt::MainWindow window;
  std::string error;
  // After the window and gone before it: the session's driver draws on the window until it is
  // shut down.
  std::unique_ptr<veltisp::app::Session> session =
      veltisp::app::Session::Open(args.setup, clock, &window, window.Poster(), error);
  if (!session) {
    std::fprintf(stderr, "veltisp: %s\n", error.c_str());
    return 2;
  }
  window.AttachDriver(&session->Driver());
  if (veltisp::app::SimulatedController* simulated = session->Simulated())
    veltisp::qt::BindSimulatorKeys(window, *simulated);
  CloseOnStopSignals(stopSignals, window);

  window.exec();

  // Joins the worker; a running exchange ends at once. Nothing reaches the window after this.
  session.reset();
  return 0;
}
