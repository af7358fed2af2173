// veltisp: the window program on Linux. The start-up is the one both window programs share
// (app/shell/window_runner.h); this file brings Qt's pieces: the application, the single-window
// claim, the window, and Ctrl+C at the terminal that started it.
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
#include "app/session/kept_captures.h"
#include "app/session/window_args.h"
#include "app/shell/window_runner.h"
#include "app/window_model.h"
#include "base/stop_signals.h"
#include "base/trace.h"
#include "res/artwork.h"

namespace {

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

class QtProgram final : public veltisp::app::WindowProgram {
 public:
  void Tell(const std::string& text, bool error) override { std::fputs(text.c_str(), error ? stderr : stdout); }
  void Note(const std::string& text) override { std::fputs(text.c_str(), stderr); }
  std::string LogPath() override { return ::LogPath(); }
  Claim ClaimWindow(long long& holderPid) override {
    const veltisp::qt::SingleWindow::Claim claim = single_.Take();
    holderPid = single_.HolderPid();
    switch (claim) {
      case veltisp::qt::SingleWindow::Claim::kFirst: return Claim::kFirst;
      case veltisp::qt::SingleWindow::Claim::kRaised: return Claim::kRaised;
      case veltisp::qt::SingleWindow::Claim::kNoAnswer: break;
    }
    return Claim::kNoAnswer;
  }
  veltisp::app::WindowShell* MakeWindow() override {
    window_ = std::make_unique<veltisp::qt::MainWindow>();
    return &window_->Shell();
  }
  void Listen() override {
    // Ctrl+C and a polite kill end the window as a close answered Yes would, so that the driver
    // still lets the controller go and the emulated controller's directory is removed.
    if (stopSignals_.Ready()) {
      auto* notifier = new QSocketNotifier(stopSignals_.ReadFd(), QSocketNotifier::Read, window_.get());
      QObject::connect(notifier, &QSocketNotifier::activated, window_.get(), [this, notifier] {
        // Once is enough: the pipe stays readable, and a notifier left on would fire without end.
        notifier->setEnabled(false);
        window_->Shell().Interrupt();
      });
    }
    QString whyAlone;
    if (!single_.Listen(
            [this] {
              veltisp::TraceLine(veltisp::app::kCalledForwardTrace);
              ComeForward(*window_);
            },
            &whyAlone))
      veltisp::TraceLine("A later start of veltisp cannot reach this window: " + whyAlone.toStdString());
  }
  void Run() override { window_->exec(); }

 private:
  veltisp::qt::SingleWindow single_{QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)};
  // Made before the window, whose notifier watches its pipe, and so gone after it.
  veltisp::StopSignals stopSignals_;
  std::unique_ptr<veltisp::qt::MainWindow> window_;
};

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

  QtProgram program;
  return static_cast<int>(veltisp::app::RunWindowProgram(ArgsAfterQt(QApplication::arguments()), program));
}
