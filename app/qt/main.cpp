// veltisp: the window program. Parses the command line, sets up the log, picks the HID backend,
// hosts the update driver in the main window and, at the end, stops the driver before the window
// goes away. The window's logic is the driver's; this file only wires the pieces.
//
//   veltisp [--virtual DIR] [--simulate] [--verbose] [project.isp]
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/qt/main_window.h"
#include "app/qt/simulator.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "base/stop_signals.h"
#include "base/trace.h"
#include "link/backends.h"
#include "res/artwork.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("veltisp"));
  QApplication::setApplicationVersion(QStringLiteral(VELTISP_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("veltisp"));
  QApplication::setWindowIcon(veltisp::res::AppIcon());

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Updates the firmware of the controller's Bluetooth chip over USB."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption virtualOption(
      QStringLiteral("virtual"),
      QStringLiteral("Use the virtual controllers served in <dir> instead of USB."),
      QStringLiteral("dir"));
  const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                         QStringLiteral("Also write the trace to stderr."));
  const QCommandLineOption simulateOption(
      QStringLiteral("simulate"),
      QStringLiteral("Plug in an emulated controller a second after start "
                     "(F5 unplugs it, F6 plugs it back)."));
  parser.addOption(virtualOption);
  parser.addOption(simulateOption);
  parser.addOption(verboseOption);
  parser.addPositionalArgument(QStringLiteral("project"),
                               QStringLiteral("Project file (.isp), optional."), "[project.isp]");
  parser.process(app);
  const QStringList positional = parser.positionalArguments();
  if (positional.size() > 1) {
    std::fprintf(stderr, "veltisp: at most one project file may be named\n%s",
                 parser.helpText().toLocal8Bit().constData());
    return 2;
  }

  if (parser.isSet(virtualOption) && parser.isSet(simulateOption)) {
    std::fprintf(stderr, "veltisp: --virtual and --simulate cannot be combined\n");
    return 2;
  }

  const std::string logPath = LogPath();
  if (veltisp::AttachFileTrace(logPath) < 0)
    std::fprintf(stderr, "veltisp: cannot write the log %s\n", logPath.c_str());
  if (parser.isSet(verboseOption)) veltisp::AttachStderrTrace();

  veltisp::RealClock clock;
  // The emulated controller outlives the driver and the window: the driver lets go of it first,
  // and the window's F5/F6 keys call into it.
  std::unique_ptr<veltisp::qt::Simulator> simulator;
  std::string virtualDir = parser.value(virtualOption).toStdString();
  if (parser.isSet(simulateOption)) {
    simulator = std::make_unique<veltisp::qt::Simulator>();
    if (!simulator->Ready()) {
      std::fprintf(stderr, "veltisp: %s\n", simulator->Problem().c_str());
      return 1;
    }
    virtualDir = simulator->Directory();
  }
  std::unique_ptr<veltisp::link::HidBackend> backend = veltisp::link::MakeBackend(virtualDir, clock);

  // Made before the window, whose notifier watches its pipe, and so gone after it.
  veltisp::StopSignals stopSignals;
  veltisp::qt::MainWindow window;
  std::string project = positional.isEmpty() ? std::string() : positional.front().toStdString();
  veltisp::app::CVeltISPDlg driver(window, *backend, clock, project);
  window.AttachDriver(&driver);
  if (simulator) simulator->Start(window);
  CloseOnStopSignals(stopSignals, window);

  window.exec();

  // Joins the worker; a running exchange ends at once. Nothing reaches the window after this.
  driver.Shutdown();
  return 0;
}
