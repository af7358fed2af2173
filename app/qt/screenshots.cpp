// veltisp-shots: saves the window in each of its states, and every picture of the catalogue, as
// PNG files, without hardware and without a display (run it with QT_QPA_PLATFORM=offscreen). The
// states come from the real driver updating an emulated controller, so what it saves is what a
// user sees; the emulator is paced like USB until the picture mid-update is caught, and at full
// speed before and after it. The tool's own waits (its read time-outs, the pause before PASS) run
// twenty times faster than real time: the pictures show where the update ends, not how long it took.
//
//   veltisp-shots OUTDIR [SCALE]
//
// SCALE (1 by default) is the screen's scale factor: 1.5 and 2 save the window as a screen of 144
// and 192 dpi shows it, on a screen large enough to hold it at full size.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <chrono>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/main_window.h"
#include "app/qt/offscreen_screen.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "emu/virtual_controller.h"
#include "link/backends.h"
#include "res/artwork.h"

using namespace veltisp;
using namespace veltisp::app;
using veltisp::qt::MainWindow;

namespace {

// Runs the event loop until `done` holds or 60 s pass.
bool Until(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  QCoreApplication::processEvents();
  return true;
}

class Session {
 public:
  Session(const QDir& out, emu::ControllerConfig config, uint32_t latency_us) : out_(out) {
    std::string dir = (std::filesystem::temp_directory_path() / "veltisp-shots-XXXXXX").string();
    if (mkdtemp(dir.data())) dir_ = dir;
    backend_ = link::MakeVirtualBackend(dir_, clock_);
    emu::VirtualControllerOptions options;
    options.dir = dir_;
    options.latency_us = latency_us;
    options.controller = config;
    controller_ = std::make_unique<emu::VirtualController>(options);
    driver_ = std::make_unique<CVeltISPDlg>(window_.Shell(), *backend_, clock_);
    window_.AttachDriver(driver_.get());
    window_.show();
  }
  ~Session() {
    driver_->Shutdown();
    controller_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MainWindow& Window() { return window_; }
  emu::VirtualController& Controller() { return *controller_; }
  int Progress() {
    return qobject_cast<QProgressBar*>(window_.Control(kIdcProgress))->value();
  }
  bool Save(const char* name) {
    const bool ok = window_.grab().save(out_.filePath(QString::fromLatin1(name) + ".png"));
    if (!ok) std::fprintf(stderr, "veltisp-shots: cannot save %s\n", name);
    return ok;
  }
  void ClickUpdate() { qobject_cast<QPushButton*>(window_.Control(kIdcUpdate))->click(); }

 private:
  QDir out_;
  std::string dir_;
  ScaledClock clock_{20};
  std::unique_ptr<link::HidBackend> backend_;
  std::unique_ptr<emu::VirtualController> controller_;
  MainWindow window_;
  std::unique_ptr<CVeltISPDlg> driver_;
};

// Every picture side by side on a neutral sheet: the scenes at their size, the marks enlarged.
QImage ContactSheet() {
  QImage sheet(1340, 560, QImage::Format_RGB32);
  sheet.fill(QColor(0x80, 0x80, 0x80));
  QPainter p(&sheet);
  int x = 10;
  for (int n : {kBmpDarkController, kBmpWaiting, kBmpConnected, kBmpUnplug, kBmpSucceeded}) {
    p.drawPixmap(x, 10, veltisp::res::RenderPicture(n));
    x += 265;
  }
  std::vector<int> marks;
  for (int d = 0; d < 10; ++d) marks.push_back(kBmpDigit0 + d);
  for (int n : {int(kBmpPercent), int(kBmpPass), int(kBmpFail)}) marks.push_back(n);
  x = 10;
  for (int n : marks) {
    const QSize size = veltisp::res::PictureSize(n) * 4;
    if (x + size.width() > sheet.width()) break;
    p.drawPixmap(QRect(QPoint(x, 440), size), veltisp::res::RenderPicture(n, 4.0));
    x += size.width() + 6;
  }
  return sheet;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc == 3 ? std::atof(argv[2]) : 1.0;
  if ((argc != 2 && argc != 3) || !(scale >= 1.0 && scale <= 4.0)) {
    std::fprintf(stderr, "usage: veltisp-shots OUTDIR [SCALE]\n");
    return 2;
  }
  // A screen that holds the window at full size: the offscreen platform's own is smaller.
  veltisp::qt::UseOffscreenScreen(static_cast<int>(1920 * scale), static_cast<int>(1080 * scale),
                                  static_cast<int>(96 * scale));
  QApplication app(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());

  bool ok = true;
  {
    MainWindow initial;
    initial.show();
    QCoreApplication::processEvents();
    ok &= initial.grab().save(out.filePath(QStringLiteral("initial.png")));
  }
  {
    Session s(out, {}, 1000);
    MainWindow& w = s.Window();
    ok &= Until([&] { return w.PictureOf(kIdcStatusPicture) == kBmpWaiting; }) && s.Save("waiting");
    ok &= s.Controller().Plug();
    ok &= Until([&] { return w.Control(kIdcUpdate)->isVisible(); }) && s.Save("connected");
    s.ClickUpdate();
    ok &= Until([&] { return s.Progress() >= 42; }) && s.Save("updating");
    s.Controller().SetLatency(std::chrono::microseconds(0));
    ok &= Until([&] { return w.PictureOf(kIdcStatusPicture) == kBmpSucceeded; }) &&
          s.Save("succeeded");
  }
  {
    emu::ControllerConfig failing;
    failing.faults.bad_check = true;
    Session s(out, failing, 0);
    MainWindow& w = s.Window();
    ok &= s.Controller().Plug();
    ok &= Until([&] { return w.Control(kIdcUpdate)->isVisible(); });
    s.ClickUpdate();
    ok &= Until([&] { return w.PictureOf(kIdcStatusPicture) == kBmpUnplug; }) && s.Save("failed");
  }
  // Each kind of failure a person may meet, as every face shows it (tests/faces compares them).
  auto failed = [&](const char* name, emu::ControllerConfig config) {
    Session s(out, config, 0);
    MainWindow& w = s.Window();
    ok &= s.Controller().Plug();
    ok &= Until([&] { return w.Control(kIdcUpdate)->isVisible(); });
    s.ClickUpdate();
    ok &= Until([&] { return w.PictureOf(kIdcResultMark) == kBmpFail && w.Control(kIdcResultMark)->isVisible(); }) &&
          s.Save(name);
  };
  {
    emu::ControllerConfig otherChip;
    otherChip.chip_id = 0x12340000;
    failed("failed-wrong-chip", otherChip);
    emu::ControllerConfig damaged;
    damaged.faults.corrupt_input = 400;
    failed("failed-bad-answer", damaged);
  }
  {
    // The cable slips mid-update: the window waits again and says the controller needs it.
    Session s(out, {}, 1000);
    MainWindow& w = s.Window();
    ok &= s.Controller().Plug();
    ok &= Until([&] { return w.Control(kIdcUpdate)->isVisible(); });
    s.ClickUpdate();
    ok &= Until([&] { return s.Progress() >= 20; });
    s.Controller().Unplug();
    ok &= Until([&] {
      return w.PictureOf(kIdcStatusPicture) == kBmpWaiting && w.Control(kIdcStatusText)->isVisible() &&
             w.Control(kIdcExit)->isVisible();
    }) && s.Save("unplugged");
  }
  ok &= ContactSheet().save(out.filePath(QStringLiteral("pictures.png")));
  ok &= veltisp::res::AppIcon().pixmap(128).save(out.filePath(QStringLiteral("icon.png")));
  return ok ? 0 : 1;
}
