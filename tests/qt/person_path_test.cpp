// What a person sees, from start to unplug, with the window, the real driver and chip protocol,
// the virtual HID backend and an emulated controller served over a socket. Time waits run on a
// sped-up clock; the emulator paces its reports in real time so that an update lasts long enough
// to be looked at while it runs.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/qt/main_window.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "emu/virtual_controller.h"
#include "link/backends.h"
#include "tests/app/fakes.h"

namespace veltisp::qt {
namespace {

using namespace app;
using app::testing::TraceRecorder;

constexpr int kUpdateWaitMs = 120000;  // generous: the sanitiser builds are slow
constexpr int kStepWaitMs = 10000;

class PersonPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "veltisp-qt-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    dir_ = dir;
    backend_ = link::MakeVirtualBackend(dir_, clock_);
  }
  void TearDown() override {
    if (driver_) driver_->Shutdown();
    controller_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Start(emu::ControllerConfig config) {
    emu::VirtualControllerOptions options;
    options.dir = dir_;
    options.name = "pad0";
    options.latency_us = 150;
    options.controller = config;
    controller_ = std::make_unique<emu::VirtualController>(options);
    driver_ = std::make_unique<CVeltISPDlg>(window_, *backend_, clock_);
    window_.AttachDriver(driver_.get());
    window_.show();
  }
  bool Sees(int id) const { return window_.Control(id)->isVisible(); }
  int Progress() const {
    return qobject_cast<QProgressBar*>(window_.Control(kIdcProgress))->value();
  }
  bool WaitFor(const std::function<bool()>& condition, int ms = kStepWaitMs) {
    return QTest::qWaitFor(condition, ms);
  }
  void ExpectWaiting() {
    EXPECT_TRUE(Sees(kIdcExit));
    for (int id : {kIdcUpdate, kIdcProgress, kIdcStatusText, kIdcResultMark, kIdcDigitHundreds,
                   kIdcDigitTens, kIdcDigitUnits, kIdcPercent})
      EXPECT_FALSE(Sees(id)) << id;
    EXPECT_FALSE(window_.ShowsWaitCursor());
  }
  void PlugAndConnect() {
    ASSERT_TRUE(controller_->Plug()) << controller_->LastError();
    ASSERT_TRUE(WaitFor([&] { return Sees(kIdcUpdate); }));
    EXPECT_EQ(kBmpConnected, window_.PictureOf(kIdcStatusPicture));
    EXPECT_FALSE(Sees(kIdcExit));
    EXPECT_TRUE(Sees(kIdcProgress));
    EXPECT_EQ(0, Progress());
  }
  // Clicks Update and, while the update is under way, looks at the cursor and clicks again.
  void UpdateAndLookWhileRunning() {
    QTest::mouseClick(window_.Control(kIdcUpdate), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Sees(kIdcStatusText); }));
    ASSERT_TRUE(driver_->IsUpdateRunning());
    EXPECT_TRUE(window_.ShowsWaitCursor());
    trace_.Clear();
    QTest::mouseClick(window_.Control(kIdcUpdate), Qt::LeftButton);
    EXPECT_FALSE(trace_.Has("Data in sending,try later!"));
  }

  ScaledClock clock_{50};
  std::string dir_;
  std::unique_ptr<link::HidBackend> backend_;
  std::unique_ptr<emu::VirtualController> controller_;
  MainWindow window_;
  std::unique_ptr<CVeltISPDlg> driver_;
  TraceRecorder trace_;
};

TEST_F(PersonPath, WaitsConnectsUpdatesToPassAndWaitsAgainAfterTheUnplug) {
  Start({});
  ASSERT_TRUE(WaitFor([&] { return window_.PictureOf(kIdcStatusPicture) == kBmpWaiting; }));
  ExpectWaiting();

  PlugAndConnect();
  UpdateAndLookWhileRunning();
  // The bar and the percentage move while the update runs.
  ASSERT_TRUE(WaitFor([&] { return Sees(kIdcPercent) && Progress() > 0; }, kUpdateWaitMs));
  ASSERT_TRUE(WaitFor([&] { return window_.PictureOf(kIdcStatusPicture) == kBmpSucceeded; },
                      kUpdateWaitMs));
  ASSERT_TRUE(WaitFor([&] { return !window_.ShowsWaitCursor(); }));

  EXPECT_EQ(kBmpPass, window_.PictureOf(kIdcResultMark));
  EXPECT_TRUE(Sees(kIdcResultMark));
  EXPECT_EQ(kBmpDigit0 + 1, window_.PictureOf(kIdcDigitHundreds));
  EXPECT_EQ(kBmpDigit0, window_.PictureOf(kIdcDigitTens));
  EXPECT_EQ(kBmpDigit0, window_.PictureOf(kIdcDigitUnits));
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent})
    EXPECT_TRUE(Sees(id)) << id;
  EXPECT_EQ(100, Progress());
  EXPECT_FALSE(Sees(kIdcUpdate));
  EXPECT_FALSE(Sees(kIdcExit));
  EXPECT_FALSE(Sees(kIdcStatusText));
  EXPECT_TRUE(controller_->Stats().update_complete);

  controller_->Unplug();
  ASSERT_TRUE(WaitFor([&] { return Sees(kIdcExit); }));
  ExpectWaiting();
}

TEST_F(PersonPath, AFailedUpdateShowsFailAndAsksForTheUnplug) {
  emu::ControllerConfig config;
  config.faults.bad_check = true;
  Start(config);
  PlugAndConnect();
  UpdateAndLookWhileRunning();
  ASSERT_TRUE(WaitFor([&] { return window_.PictureOf(kIdcResultMark) == kBmpFail; },
                      kUpdateWaitMs));
  ASSERT_TRUE(WaitFor([&] { return window_.PictureOf(kIdcStatusPicture) == kBmpUnplug; }));

  // Held: the command waits in its slot, so the cursor stays busy and clicks stay swallowed.
  EXPECT_TRUE(Sees(kIdcResultMark));
  EXPECT_TRUE(Sees(kIdcStatusText));
  EXPECT_TRUE(Sees(kIdcUpdate));
  EXPECT_FALSE(Sees(kIdcExit));
  EXPECT_EQ(0, Progress());
  EXPECT_TRUE(window_.ShowsWaitCursor());
  EXPECT_FALSE(driver_->IsUpdateRunning());

  controller_->Unplug();
  ASSERT_TRUE(WaitFor([&] { return Sees(kIdcExit); }));
  ExpectWaiting();
  EXPECT_EQ(kBmpUnplug, window_.PictureOf(kIdcStatusPicture));
}

}  // namespace
}  // namespace veltisp::qt
