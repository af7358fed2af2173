// The Qt window against the update driver: the queue that carries control changes across threads,
// the layout, and the inputs the window swallows or forwards while a command is pending. The
// driver runs for real on an in-memory HID backend; chip steps are stand-ins, so an "update"
// here is a worker blocked in a report read until the device goes away.
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt/main_window.h"
#include "app/qt/offscreen_screen.h"
#include "app/veltisp_dlg.h"
#include "app/test_firmware.h"
#include "base/clock.h"
#include "firmware/embedded_image.h"
#include "tests/app/fakes.h"

namespace veltisp::qt {
namespace {

using namespace app;
using app::testing::FakeBackend;
using app::testing::FakeDevice;
using app::testing::FakeSteps;
using app::testing::TraceRecorder;

constexpr int kWaitMs = 5000;

bool IsClosingPacket(const std::vector<uint8_t>& report) {
  return report.size() >= 5 && report[1] == 0xAB && report[2] == 0 && report[3] == 0 &&
         report[4] == 0;
}

int ClosingPackets(const std::shared_ptr<FakeDevice>& device) {
  int n = 0;
  for (const auto& w : device->Writes()) n += IsClosingPacket(w) ? 1 : 0;
  return n;
}

TEST(WindowQueue, ChangesFromTwoThreadsArriveInTheOrderEachThreadMadeThem) {
  MainWindow window;
  auto* progress = qobject_cast<QProgressBar*>(window.Control(kIdcProgress));
  auto* status = qobject_cast<QLabel*>(window.Control(kIdcStatusText));
  ASSERT_TRUE(progress && status);
  auto post = window.Poster();

  // Each thread sets a value and then posts a probe that reads it back on the window's thread. A
  // probe sees its own thread's latest value only if nothing was reordered or applied early.
  constexpr int kSteps = 300;
  std::vector<int> seenProgress;
  std::vector<QString> seenText;
  std::thread worker([&] {
    for (int i = 1; i <= kSteps; ++i) {
      window.Shell().SetProgress(kIdcProgress, i % 101);
      window.Shell().Show(kIdcDigitUnits, i % 2 == 0);
      post([&, i] {
        seenProgress.push_back(progress->value());
        EXPECT_EQ(i % 2 == 0, !window.Control(kIdcDigitUnits)->isHidden()) << i;
      });
    }
  });
  for (int i = 1; i <= kSteps; ++i) {
    window.Shell().SetText(kIdcStatusText, "line " + std::to_string(i));
    post([&] { seenText.push_back(status->text()); });
    if (i % 50 == 0) QCoreApplication::processEvents();
  }
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return seenProgress.size() == kSteps && seenText.size() == kSteps; }, kWaitMs));
  for (int i = 1; i <= kSteps; ++i) {
    EXPECT_EQ(i % 101, seenProgress[static_cast<size_t>(i - 1)]) << i;
    EXPECT_EQ(QStringLiteral("line %1").arg(i), seenText[static_cast<size_t>(i - 1)]) << i;
  }
}

TEST(WindowQueue, TasksPostedAfterTheWindowIsGoneAreDropped) {
  std::function<void(std::function<void()>)> post;
  {
    MainWindow window;
    post = window.Poster();
  }
  bool ran = false;
  post([&] { ran = true; });
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST(WindowLayout, ClientAreaAndControlsSitAtTheirDialogUnitRectangles) {
  EXPECT_EQ(QSize(1082, 653), MainWindow::ClientSize());
  struct Case {
    int id;
    QRect px;
  };
  const Case cases[] = {
      {kIdcStatusPicture, {416, 130, 255, 411}},  {kIdcExit, {503, 546, 75, 36}},
      {kIdcUpdate, {503, 546, 77, 36}},           {kIdcDigitHundreds, {746, 574, 11, 16}},
      {kIdcDigitTens, {761, 574, 11, 16}},        {kIdcDigitUnits, {776, 574, 11, 16}},
      {kIdcPercent, {791, 574, 20, 16}},          {kIdcResultMark, {665, 574, 57, 18}},
      {kIdcProgress, {14, 595, 864, 18}},         {kIdcStatusText, {281, 616, 572, 29}},
  };
  MainWindow window;
  window.show();
  EXPECT_EQ(QSize(1082, 653), window.size());
  for (const Case& c : cases) {
    EXPECT_EQ(c.px, MainWindow::ControlRect(c.id)) << c.id;
    EXPECT_EQ(c.px, window.Control(c.id)->geometry()) << c.id;
  }
  EXPECT_EQ(QString::fromUtf8(kWindowTitle.data(), kWindowTitle.size()), window.windowTitle());
}

TEST(WindowLayout, ScalesDownToFitTheScreenButNotBelowTheReadableFloor) {
  const QMargins frame(8, 40, 8, 8);
  struct Case {
    QSize available;
    qreal dpr;
    double scale;
  };
  const Case cases[] = {
      {{1920, 1080}, 1, 1.0},                 // room to spare: full size, never larger
      {{1082 + 16, 653 + 48}, 1, 1.0},        // exactly fits
      {{1024, 600}, 1, 552.0 / 653},          // the height decides
      {{900, 1000}, 1, 884.0 / 1082},         // the width decides
      {{640, 400}, 2, 352.0 / 653},           // 1280 x 800 at scale 2
      {{800, 480}, 1, 0.75},                  // would be 0.66: held at the floor
      {{400, 300}, 4, 384.0 / 1082},          // dense pixels: the floor is a quarter as far
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.scale, MainWindow::FitScale(c.available, c.dpr, frame), 1e-9)
        << c.available.width() << "x" << c.available.height() << "@" << c.dpr;
  }
}

TEST(WindowLayout, StartsInTheLayoutsInitialStates) {
  MainWindow window;
  window.show();
  EXPECT_TRUE(window.Control(kIdcExit)->isVisible());
  EXPECT_TRUE(window.Control(kIdcStatusPicture)->isVisible());
  EXPECT_EQ(kBmpDarkController, window.PictureOf(kIdcStatusPicture));
  for (int id : {kIdcUpdate, kIdcProgress, kIdcUnusedPicture, kIdcUnusedPicture2,
                 kIdcUnusedPicture3, kIdcFirmwareVersion})
    EXPECT_FALSE(window.Control(id)->isVisible()) << id;
}

// A window hosting the real driver on an in-memory backend.
class WindowWithDriver : public ::testing::Test {
 protected:
  void Start(bool controllerAttached, CVeltISPDlg::StepsFactory steps = nullptr,
             std::string project = {}) {
    if (controllerAttached) backend_.Add("fake-pad");
    driver_ = std::make_unique<CVeltISPDlg>(window_.Shell(), backend_, clock_, std::move(project));
    if (steps) driver_->SetUpdateSteps(std::move(steps));
    window_.SetCloseConfirmation([this] {
      ++confirmations_;
      return confirmAnswer_;
    });
    window_.SetMessageBoxHandler([this](const QString& text, const QString& caption) {
      messages_.push_back(caption + QStringLiteral(": ") + text);
      searchedBeforeMessage_ = trace_.Has("Searching USB...");
      for (const std::string& line : trace_.Lines())
        noticesBeforeMessage_ |= line.rfind("Device notices", 0) == 0;
      pictureAtMessage_ = window_.PictureOf(kIdcStatusPicture);
    });
    window_.AttachDriver(driver_.get());
    window_.show();
    Settle();
  }
  void StartUpdating() {
    Start(true, FakeSteps::Factory(log_, true, 0, true));
    ClickUpdate();
    backend_.LastOpened()->AwaitReader();
    Settle();
  }
  void ClickUpdate() {
    QTest::mouseClick(window_.Control(kIdcUpdate), Qt::LeftButton);
  }
  // Lets every queued control change reach the window.
  void Settle() {
    bool done = false;
    window_.Poster()([&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
  }
  void TearDown() override {
    if (driver_) driver_->Shutdown();
  }

  RealClock clock_;
  FakeBackend backend_;
  MainWindow window_;
  std::unique_ptr<CVeltISPDlg> driver_;
  std::shared_ptr<FakeSteps::Log> log_ = std::make_shared<FakeSteps::Log>();
  TraceRecorder trace_;
  int confirmations_ = 0;
  bool confirmAnswer_ = false;
  std::vector<QString> messages_;
  bool searchedBeforeMessage_ = false;
  bool noticesBeforeMessage_ = false;
  int pictureAtMessage_ = 0;
};

TEST_F(WindowWithDriver, WaitsWithExitOnlyWhenNoControllerIsAttached) {
  Start(false);
  EXPECT_EQ(kBmpWaiting, window_.PictureOf(kIdcStatusPicture));
  EXPECT_TRUE(window_.Control(kIdcExit)->isVisible());
  for (int id : {kIdcUpdate, kIdcProgress, kIdcResultMark, kIdcPercent})
    EXPECT_FALSE(window_.Control(id)->isVisible()) << id;
  // Where a person looks before pressing Update: a test build says what it carries.
  EXPECT_EQ(firmware::EmbeddedImageIsPlaceholder(), window_.Control(kIdcStatusText)->isVisible());
  EXPECT_FALSE(window_.ShowsWaitCursor());
  EXPECT_TRUE(messages_.empty());
}

TEST_F(WindowWithDriver, ShowsTheProjectFileMessageOverTheWaitingWindowBeforeTheFirstSearch) {
  Start(true, nullptr, "notes.txt");
  ASSERT_EQ(1u, messages_.size());
  EXPECT_EQ(QStringLiteral("Error: Not an ISP project file"), messages_[0]);
  EXPECT_FALSE(searchedBeforeMessage_);
  // Nor do device notices run while the box waits: an arrival then would connect, and the first
  // search after the box would take it for a second arrival and disconnect.
  EXPECT_FALSE(noticesBeforeMessage_);
  EXPECT_EQ(kBmpWaiting, pictureAtMessage_);
  // Then the window carries on: the controller is found.
  EXPECT_TRUE(window_.isVisible());
  EXPECT_EQ(kBmpConnected, window_.PictureOf(kIdcStatusPicture));
}

TEST_F(WindowWithDriver, ShowsConnectedWithUpdateWhenTheControllerIsThere) {
  Start(true);
  EXPECT_EQ(kBmpConnected, window_.PictureOf(kIdcStatusPicture));
  EXPECT_TRUE(window_.Control(kIdcUpdate)->isVisible());
  EXPECT_TRUE(window_.Control(kIdcUpdate)->isEnabled());
  EXPECT_FALSE(window_.Control(kIdcExit)->isVisible());
  EXPECT_TRUE(window_.Control(kIdcProgress)->isVisible());
}

TEST_F(WindowWithDriver, SwallowsClicksAndDialogKeysWhileACommandIsPending) {
  StartUpdating();
  ASSERT_TRUE(driver_->IsUpdateRunning());
  EXPECT_TRUE(window_.ShowsWaitCursor());
  EXPECT_EQ(Qt::WaitCursor, window_.Control(kIdcUpdate)->cursor().shape());
  EXPECT_TRUE(window_.Control(kIdcStatusText)->isVisible());

  // A click that reached the button would make the driver refuse with this trace.
  trace_.Clear();
  ClickUpdate();
  QTest::keyClick(&window_, Qt::Key_Escape);
  QTest::keyClick(&window_, Qt::Key_Return);
  QTest::keyClick(window_.Control(kIdcUpdate), Qt::Key_Enter);
  Settle();
  EXPECT_FALSE(trace_.Has("Data in sending,try later!"));
  EXPECT_TRUE(window_.isVisible());
  EXPECT_TRUE(driver_->IsUpdateRunning());
}

TEST_F(WindowWithDriver, TakesClicksAgainAndDropsTheWaitCursorWhenTheCommandEnds) {
  Start(true, FakeSteps::Factory(log_, true, 0));
  ClickUpdate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_.PictureOf(kIdcStatusPicture) == kBmpSucceeded; },
                              kWaitMs));
  Settle();
  EXPECT_FALSE(driver_->IsCommandPending());
  EXPECT_FALSE(window_.ShowsWaitCursor());
  EXPECT_EQ(Qt::ArrowCursor, window_.Control(kIdcResultMark)->cursor().shape());
  EXPECT_EQ(kBmpPass, window_.PictureOf(kIdcResultMark));
  EXPECT_EQ(100, qobject_cast<QProgressBar*>(window_.Control(kIdcProgress))->value());
}

TEST_F(WindowWithDriver, AsksBeforeClosingOnlyWhileAnUpdateRuns) {
  StartUpdating();
  confirmAnswer_ = false;
  window_.close();
  EXPECT_EQ(1, confirmations_);
  EXPECT_TRUE(window_.isVisible());
  EXPECT_TRUE(driver_->IsUpdateRunning());
  EXPECT_EQ(0, ClosingPackets(backend_.LastOpened()));

  confirmAnswer_ = true;
  window_.close();
  EXPECT_EQ(2, confirmations_);
  EXPECT_FALSE(window_.isVisible());
  // The close command lets go of the controller properly, and the worker stops at once.
  EXPECT_EQ(1, ClosingPackets(backend_.LastOpened()));
  driver_->Shutdown();
  EXPECT_FALSE(driver_->IsConnected());
}

// Closing when no update runs: the window goes at once, after the close command's disconnect.
class CloseWithoutAsking : public WindowWithDriver, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseWithoutAsking, WhenConnectedOrHeldAfterAFailure) {
  const bool afterFailure = GetParam();
  Start(true, FakeSteps::Factory(log_, false, 0));
  if (afterFailure) {
    ClickUpdate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_.PictureOf(kIdcResultMark) == kBmpFail; },
                                kWaitMs));
    ASSERT_TRUE(driver_->IsCommandPending());
    ASSERT_FALSE(driver_->IsUpdateRunning());
    // A chip no retry can help: not the "try again" picture.
    EXPECT_EQ(kBmpConnected, window_.PictureOf(kIdcStatusPicture));
    EXPECT_TRUE(window_.ShowsWaitCursor());
  }
  window_.close();
  EXPECT_EQ(0, confirmations_);
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(1, ClosingPackets(backend_.LastOpened()));
}

INSTANTIATE_TEST_SUITE_P(States, CloseWithoutAsking, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HeldAfterFailure" : "Connected"; });

TEST_F(WindowWithDriver, EscapeClosesLikeCancelWithoutTheClosingPacket) {
  Start(true);
  QTest::keyClick(&window_, Qt::Key_Escape);
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(QDialog::Rejected, window_.result());
  EXPECT_EQ(0, ClosingPackets(backend_.LastOpened()));
}

}  // namespace
}  // namespace veltisp::qt

int main(int argc, char** argv) {
  // The window tests never need a display. Their screen holds the window at full size; the tests
  // of smaller screens have their own program.
  veltisp::qt::UseOffscreenScreen(1920, 1080);
  // The offscreen platform cannot raise windows and says so each time the driver brings the
  // window to the front.
  static QtMessageHandler defaultHandler = qInstallMessageHandler(nullptr);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!text.contains(QStringLiteral("does not support raise"))) defaultHandler(type, context, text);
  });
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
