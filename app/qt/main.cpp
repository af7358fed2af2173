// veltisp: the window program. Parses the command line, sets up the log, opens the session with
// the window as its screen and, at the end, shuts the session down before the window goes away.
// The window's logic is the driver's; this file only wires the pieces.
//
//   veltisp [--virtual DIR] [--simulate [--fault KIND[=N]]... [--chip-id WORD]] [--verbose]
//           [project.isp]
#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/qt/main_window.h"
#include "app/qt/single_window.h"
#include "app/session/session.h"
#include "app/session/kept_captures.h"
#include "app/session/window_args.h"
#include "app/window_model.h"
#include "base/clock.h"
#include "base/stop_signals.h"
#include "base/trace.h"
#include "res/artwork.h"

namespace {

// Ctrl+C and a polite kill end the window like Esc, so that the driver still shuts down and the
// emulated controller's directory is removed.
void CloseOnStopSignals(const veltisp::StopSignals& stops, QDialog& window) {
  if (!stops.Ready()) return;
  auto* notifier = new QSocketNotifier(stops.ReadFd(), QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
    // Once is enough: the pipe stays readable, and a notifier left on would fire without end.
    notifier->setEnabled(false);
    // A box open over the window (the project-file message, the close question) runs a loop of
    // its own, which would hold the program until someone answers it: it goes first.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QDialog*>(widget);
      if (box && box != &window && box->isVisible()) box->reject();
    }
    window.done(QDialog::Rejected);
  });
}

// $XDG_STATE_HOME/veltisp/veltisp.log (~/.local/state), beside the kept captures.
std::string LogPath() {
  std::string state = veltisp::app::StateFolder();
  if (state.empty()) state = (QDir::homePath() + QStringLiteral("/.local/state/veltisp")).toStdString();
  return state + "/veltisp.log";
}

// Brings the window to the front of the person's screen, out of the task bar if it sat there.
void ComeForward(QDialog& window) {
  window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
}

// What is left of the command line once Qt has taken its own options (-platform and the like).
std::vector<std::string> ArgsAfterQt(const QStringList& arguments) {
  std::vector<std::string> args;
  for (qsizetype i = 1; i < arguments.size(); ++i) args.push_back(arguments[i].toStdString());
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version need no window, and a QApplication without a display aborts the program
  // (over ssh, in a script): they are answered from the command line as given. Anything else,
  // refusals included, waits for Qt, because the line may hold Qt's own options (-platform and
  // the like), which only Qt knows to take away.
  {
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) given.emplace_back(argv[i]);
    const auto early = veltisp::app::ParseWindowArgs(given);
    if (const auto* end = std::get_if<veltisp::app::WindowExit>(&early); end && end->status == 0) {
      std::fputs(end->text.c_str(), stdout);
      return 0;
    }
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("veltisp"));
  QApplication::setApplicationVersion(QStringLiteral(VELTISP_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("veltisp"));
  QApplication::setWindowIcon(veltisp::res::AppIcon());

  auto parsed = veltisp::app::ParseWindowArgs(ArgsAfterQt(QApplication::arguments()));
  if (const auto* end = std::get_if<veltisp::app::WindowExit>(&parsed)) {
    std::fputs(end->text.c_str(), end->status == 0 ? stdout : stderr);
    return end->status;
  }
  veltisp::app::WindowArgs& args = std::get<veltisp::app::WindowArgs>(parsed);

  const std::string logPath = LogPath();
  std::string whyNoLog;
  if (veltisp::AttachFileTrace(logPath, 1u << 20, &whyNoLog) < 0)
    std::fprintf(stderr, "veltisp: %s\n", whyNoLog.c_str());
  if (args.verbose) veltisp::AttachStderrTrace();

  // Before the session opens anything: a second window must not reach for the controller.
  veltisp::qt::SingleWindow single(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
  switch (single.Take()) {
    case veltisp::qt::SingleWindow::Claim::kFirst:
      break;
    case veltisp::qt::SingleWindow::Claim::kRaised:
      veltisp::TraceLine(veltisp::app::AlreadyOpenTrace(single.HolderPid(), true));
      std::fputs(std::string(veltisp::app::kAlreadyOpenNotice).c_str(), stderr);
      return 0;
    case veltisp::qt::SingleWindow::Claim::kNoAnswer:
      veltisp::TraceLine(veltisp::app::AlreadyOpenTrace(single.HolderPid(), false));
      std::fprintf(stderr,
                   "veltisp: the window is already open (process %lld) but did not answer; close "
                   "it, or end that process, and start again\n",
                   static_cast<long long>(single.HolderPid()));
      return 1;
  }

  veltisp::RealClock clock;
  // Made before the window, whose notifier watches its pipe, and so gone after it.
  veltisp::StopSignals stopSignals;
  veltisp::qt::MainWindow window;
  // After the window and gone before it: the session's driver draws on the window until it is
  // shut down.
  auto opened = veltisp::app::Session::Open(args.setup, clock, &window, window.Poster());
  if (!opened.ok()) {
    std::fprintf(stderr, "veltisp: %s\n", opened.status().message().c_str());
    return 2;
  }
  std::unique_ptr<veltisp::app::Session> session = std::move(opened).value();
  window.AttachDriver(&session->Driver());
  window.AttachSimulator(session->Simulated());
  CloseOnStopSignals(stopSignals, window);
  QString whyAlone;
  if (!single.Listen(
          [&window] {
            veltisp::TraceLine(veltisp::app::kCalledForwardTrace);
            ComeForward(window);
          },
          &whyAlone))
    veltisp::TraceLine("A later start of veltisp cannot reach this window: " +
                       whyAlone.toStdString());

  window.exec();

  // Joins the worker; a running exchange ends at once. Nothing reaches the window after this.
  session.reset();
  return 0;
}
