// What a person sees, from start to unplug, with the window, the real driver and chip protocol,
// the virtual HID backend and an emulated controller served over a socket. Time waits run on a
// sped-up clock; the emulator paces its reports in real time so that an update lasts long enough
// to be looked at while it runs. Keys go where a keyboard sends them: to the widget that has the
// focus in the active window.
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/failure_category.h"
#include "app/qt/main_window.h"
#include "app/veltisp_dlg.h"
#include "app/test_firmware.h"
#include "base/clock.h"
#include "firmware/embedded_image.h"
#include "emu/virtual_controller.h"
#include "link/backends.h"
#include "tests/app/fakes.h"
#include "tests/support/run.h"

namespace veltisp::qt {
namespace {

using namespace app;
using app::testing::TraceRecorder;

constexpr int kUpdateWaitMs = 120000;  // generous: the sanitiser builds are slow
constexpr int kStepWaitMs = 10000;

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class PersonPath : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = link::MakeVirtualBackend(dir_, clock_); }
  void TearDown() override {
    if (driver_) driver_->Shutdown();
    controller_.reset();
  }
  void Start(emu::ControllerConfig config = {}) {
    emu::VirtualControllerOptions options;
    options.dir = dir_;
    options.name = "pad0";
    options.latency_us = 150;
    options.controller = config;
    controller_ = std::make_unique<emu::VirtualController>(options);
    driver_ = std::make_unique<CVeltISPDlg>(window_.Shell(), *backend_, clock_);
    window_.AttachDriver(driver_.get());
    window_.show();
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    ASSERT_TRUE(WaitFor([&] { return window_.PictureOf(kIdcStatusPicture) == kBmpWaiting; }));
  }
  bool Sees(int id) const { return window_.Control(id)->isVisible(); }
  int Picture() const { return window_.PictureOf(kIdcStatusPicture); }
  int Progress() const {
    return qobject_cast<QProgressBar*>(window_.Control(kIdcProgress))->value();
  }
  QLabel* StatusLine() const { return qobject_cast<QLabel*>(window_.Control(kIdcStatusText)); }
  bool WaitFor(const std::function<bool()>& condition, int ms = kStepWaitMs) {
    return QTest::qWaitFor(condition, ms);
  }
  // Lets every control change queued so far reach the window.
  void Settle() {
    bool done = false;
    window_.Poster()([&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }));
  }
  // A key as the keyboard delivers it: to the focused widget of the active window.
  void Press(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : &window_, key);
    Settle();
  }
  // The status line as the person sees it, from a picture of the window: its words drawn whole in
  // the line's orange. Words cut at the line's ends, or shortened with "...", would cover less
  // than their width; a line drawn in another colour or not at all shows no orange.
  void ExpectStatusLineShowsWhole(const QString& text) {
    QLabel* line = StatusLine();
    EXPECT_EQ(text, line->text());
    const QImage shot = window_.grab(line->geometry()).toImage();
    const auto orange = [](QRgb p) {
      return qRed(p) > 200 && qGreen(p) > 80 && qGreen(p) < 170 && qBlue(p) < 80;
    };
    int first = -1, last = -1;
    for (int x = 0; x < shot.width(); ++x)
      for (int y = 0; y < shot.height(); ++y)
        if (orange(shot.pixel(x, y))) {
          if (first < 0) first = x;
          last = x;
          break;
        }
    ASSERT_GE(first, 0) << "no words on the status line: " << text.toStdString();
    EXPECT_GT(first, 0) << text.toStdString();
    EXPECT_LT(last, shot.width() - 1) << text.toStdString();
    const double drawn = (last - first + 1) / shot.devicePixelRatio();
    const double wanted = QFontMetricsF(line->font()).horizontalAdvance(text);
    EXPECT_NEAR(drawn, wanted, wanted * 0.05 + 3) << text.toStdString();
  }
  // `afterFailure`: the last update failed, so the line keeps saying the controller needs it again.
  void ExpectWaiting(bool afterFailure = false) {
    EXPECT_EQ(kBmpWaiting, Picture());
    EXPECT_TRUE(Sees(kIdcExit));
    for (int id : {kIdcUpdate, kIdcProgress, kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens,
                   kIdcDigitUnits, kIdcPercent})
      EXPECT_FALSE(Sees(id)) << id;
    if (afterFailure) {
      EXPECT_TRUE(Sees(kIdcStatusText));
      EXPECT_EQ(Q(UnfinishedStatusLine(FailureCategory::kUnplugged)), StatusLine()->text());
    } else {
      // A test build says so on the status line while it waits; a product build shows none.
      EXPECT_EQ(firmware::EmbeddedImageIsPlaceholder(), Sees(kIdcStatusText));
    }
    if (!afterFailure && firmware::EmbeddedImageIsPlaceholder()) {
      EXPECT_EQ(Q(kTestBuildNotice), StatusLine()->text());
    }
    EXPECT_FALSE(window_.ShowsWaitCursor());
  }
  void PlugAndConnect() {
    ASSERT_TRUE(controller_->Plug()) << controller_->LastError();
    ASSERT_TRUE(WaitFor([&] { return Sees(kIdcUpdate); }));
    EXPECT_EQ(kBmpConnected, Picture());
    EXPECT_FALSE(Sees(kIdcExit));
    EXPECT_TRUE(Sees(kIdcProgress));
    EXPECT_EQ(0, Progress());
    // Update is the thing to do, so the keyboard is on it.
    EXPECT_EQ(window_.Control(kIdcUpdate), QApplication::focusWidget());
  }
  void UnplugAndExpectWaiting(bool afterFailure = false) {
    controller_->Unplug();
    ASSERT_TRUE(WaitFor([&] { return Sees(kIdcExit); }));
    // A failure of the update the unplug cut short must not paint over the waiting screen.
    ASSERT_TRUE(WaitFor([&] { return !driver_->IsCommandPending(); }));
    Settle();
    ExpectWaiting(afterFailure);
  }
  // Starts the update with `key` and, while it runs, tries the mouse and the keys on it.
  void UpdateAndLookWhileRunning(Qt::Key key) {
    Press(key);
    ASSERT_TRUE(WaitFor([&] { return Sees(kIdcStatusText) && StatusLine()->text() == Q(kStatusText); }));
    ASSERT_TRUE(driver_->IsUpdateRunning());
    EXPECT_TRUE(window_.ShowsWaitCursor());
    EXPECT_EQ(Q(kStatusText), StatusLine()->text());
    trace_.Clear();
    QTest::mouseClick(window_.Control(kIdcUpdate), Qt::LeftButton);
    EXPECT_FALSE(trace_.Has("Data in sending,try later!"));  // the click never reached it
    // Update stays in sight but cannot be pressed while the update runs: no key reaches it, and
    // Enter and Esc are held back.
    EXPECT_TRUE(Sees(kIdcUpdate));
    EXPECT_FALSE(window_.Control(kIdcUpdate)->isEnabled());
    for (Qt::Key k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) Press(k);
    EXPECT_FALSE(trace_.Has("Data in sending,try later!"));
    EXPECT_EQ(kBmpConnected, Picture());
    EXPECT_TRUE(window_.isVisible());
    EXPECT_TRUE(driver_->IsUpdateRunning());
  }
  // Closes the window as the title bar does, and calls `answer` with the close question whenever
  // the window's event loop turns while the question is open (its own loop included). Returns once
  // the close has been dealt with, answered or not. A question still open after the longest an
  // update may take is a failure, answered No so that the test ends.
  void CloseAndWhileAsked(const std::function<void(QMessageBox*)>& answer) {
    QElapsedTimer open;
    open.start();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      QMessageBox* box = window_.CloseQuestion();
      if (!box) return;
      if (open.elapsed() > kUpdateWaitMs) {
        ADD_FAILURE() << "the close question is still open";
        box->done(QMessageBox::No);
        return;
      }
      answer(box);
    });
    watch.start(5);
    window_.close();
  }
  // No key changes anything in a state where there is nothing to press. Where Exit shows and has
  // the keyboard, Space would press it, so only Enter is tried there.
  void ExpectKeysChangeNothing(bool exitShows = false) {
    const int picture = Picture();
    const int mark = window_.PictureOf(kIdcResultMark);
    const QString line = StatusLine()->text();
    for (Qt::Key k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
      if (!(exitShows && k == Qt::Key_Space)) Press(k);
    }
    EXPECT_TRUE(window_.isVisible());
    EXPECT_EQ(picture, Picture());
    EXPECT_EQ(mark, window_.PictureOf(kIdcResultMark));
    EXPECT_EQ(line, StatusLine()->text());
  }

  ScaledClock clock_{50};
  const veltisp::testing::ShortScratchDir scratch_;
  const std::string dir_ = scratch_.path().string();
  std::unique_ptr<link::HidBackend> backend_;
  std::unique_ptr<emu::VirtualController> controller_;
  MainWindow window_;
  std::unique_ptr<CVeltISPDlg> driver_;
  TraceRecorder trace_;
};

TEST_F(PersonPath, ByKeyboardFromWaitingThroughPassBackToWaiting) {
  Start();
  ExpectWaiting();
  // Enter with nothing to press does not end the window, not even after the controller arrives
  // while another window has the keyboard.
  Press(Qt::Key_Return);
  EXPECT_TRUE(window_.isVisible());
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ASSERT_TRUE(controller_->Plug()) << controller_->LastError();
  ASSERT_TRUE(WaitFor([&] { return Sees(kIdcUpdate); }));
  other.hide();
  window_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  EXPECT_EQ(window_.Control(kIdcUpdate), QApplication::focusWidget());

  UpdateAndLookWhileRunning(Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Sees(kIdcPercent) && Progress() > 0; }, kUpdateWaitMs));
  ASSERT_TRUE(WaitFor([&] { return Picture() == kBmpSucceeded; }, kUpdateWaitMs));
  ASSERT_TRUE(WaitFor([&] { return !window_.ShowsWaitCursor(); }));

  // Done, and the line says what comes next.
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
  EXPECT_TRUE(Sees(kIdcStatusText));
  EXPECT_EQ(Q(kStatusSucceededText), StatusLine()->text());
  EXPECT_TRUE(controller_->Stats().update_complete);
  // What assistive technology is told: the mark, the figure, the bar's value.
  EXPECT_EQ(QStringLiteral("PASS"), window_.Control(kIdcResultMark)->accessibleName());
  EXPECT_EQ(QStringLiteral("100 %"), window_.Control(kIdcPercent)->accessibleName());
  ExpectKeysChangeNothing();

  UnplugAndExpectWaiting();
  EXPECT_TRUE(window_.Control(kIdcStatusPicture)
                  ->accessibleName()
                  .contains(QStringLiteral("Press and hold the Triangle key")));
  // Update went with the update; Exit, back with the unplug, has the keyboard.
  EXPECT_EQ(window_.Control(kIdcExit), QApplication::focusWidget());
  ExpectKeysChangeNothing(true);
  // Esc still ends the window, as a dialog's cancel.
  Press(Qt::Key_Escape);
  EXPECT_FALSE(window_.isVisible());
}

TEST_F(PersonPath, AFailedUpdateSaysWhyAndWhatToDoAndOffersNothingThatCannotWork) {
  emu::ControllerConfig config;
  config.faults.bad_check = true;
  Start(config);
  PlugAndConnect();
  UpdateAndLookWhileRunning(Qt::Key_Space);
  // The chip stopped answering at the first block: a few seconds on, the line says the tool is
  // waiting for it and how long it will wait at most, rather than sitting silent.
  const QString waiting = QStringLiteral("Waiting for the controller to answer - at most ");
  ASSERT_TRUE(WaitFor([&] { return StatusLine()->text().startsWith(waiting); }, kUpdateWaitMs));
  ExpectStatusLineShowsWhole(StatusLine()->text());
  EXPECT_TRUE(StatusLine()->text().endsWith(QStringLiteral(" s more"))) << StatusLine()->text().toStdString();
  ASSERT_TRUE(WaitFor([&] { return window_.PictureOf(kIdcResultMark) == kBmpFail; },
                      kUpdateWaitMs));
  ASSERT_TRUE(WaitFor([&] { return Picture() == kBmpUnplug; }));
  Settle();

  // Held: the command waits in its slot, so the cursor stays busy; Update, which could do nothing
  // now, is gone, and so is the percentage of the bar that went back to 0.
  EXPECT_TRUE(Sees(kIdcResultMark));
  EXPECT_FALSE(Sees(kIdcUpdate));
  EXPECT_FALSE(Sees(kIdcExit));
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent})
    EXPECT_FALSE(Sees(id)) << id;
  EXPECT_EQ(0, Progress());
  EXPECT_TRUE(window_.ShowsWaitCursor());
  EXPECT_FALSE(driver_->IsUpdateRunning());
  // The line says what to do; why is there for whoever asks, in the command line's words.
  EXPECT_TRUE(Sees(kIdcStatusText));
  ExpectStatusLineShowsWhole(
      QStringLiteral("The controller stopped answering - unplug it and try again"));
  const QString why = StatusLine()->toolTip();
  EXPECT_TRUE(why.startsWith(QStringLiteral("Update failed: "))) << why.toStdString();
  EXPECT_TRUE(why.contains(QStringLiteral("block"))) << why.toStdString();
  EXPECT_EQ(why, StatusLine()->accessibleDescription());
  EXPECT_TRUE(trace_.Has(why.toStdString()));  // and in the log
  EXPECT_EQ(QStringLiteral("Unplug the USB and try again."),
            window_.Control(kIdcStatusPicture)->accessibleName());
  EXPECT_EQ(QStringLiteral("Fail"), window_.Control(kIdcResultMark)->accessibleName());
  ExpectKeysChangeNothing();
  // F1 shows the keyboard the reason it cannot reach in the tooltip.
  QString shown, caption;
  window_.SetMessageBoxHandler([&](const QString& text, const QString& title) {
    shown = text;
    caption = title;
  });
  Press(Qt::Key_F1);
  EXPECT_EQ(why, shown);
  EXPECT_EQ(QStringLiteral("Details"), caption);

  UnplugAndExpectWaiting(true);
}

TEST_F(PersonPath, UnplugWhenConnectedOrMidUpdateBringsBackTheWaitingInstructions) {
  Start();
  PlugAndConnect();
  UnplugAndExpectWaiting();

  PlugAndConnect();
  Press(Qt::Key_Space);
  ASSERT_TRUE(WaitFor([&] { return Progress() > 5; }, kUpdateWaitMs));
  UnplugAndExpectWaiting(true);
}

// The person asks to close while the update runs; the update ends before they answer.
TEST_F(PersonPath, TheCloseQuestionGoesWhenTheUpdateEndsUnderIt) {
  Start();
  PlugAndConnect();
  Press(Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return driver_->IsUpdateRunning(); }));
  bool asked = false;
  CloseAndWhileAsked([&](QMessageBox*) { asked = true; });
  EXPECT_TRUE(asked);
  EXPECT_EQ(nullptr, window_.CloseQuestion());
  // The window stays and shows how the update ended; closing now needs no question.
  EXPECT_TRUE(window_.isVisible());
  EXPECT_EQ(kBmpSucceeded, Picture());
  window_.close();
  EXPECT_FALSE(window_.isVisible());
  ASSERT_TRUE(controller_->WaitForSessionsEnded(1, std::chrono::milliseconds(kStepWaitMs)));
  EXPECT_EQ(1u, controller_->Stats().closing_packets);
}

// A confirmed close mid-update lets go of the controller with the closing packet, which the
// controller receives although an answer to the tool was still on its way.
TEST_F(PersonPath, AConfirmedCloseMidUpdateSendsTheClosingPacket) {
  Start();
  PlugAndConnect();
  Press(Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Progress() > 5; }, kUpdateWaitMs));
  bool running = false;
  CloseAndWhileAsked([&](QMessageBox* box) {
    running = driver_->IsUpdateRunning();
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_TRUE(running);
  EXPECT_FALSE(window_.isVisible());
  driver_->Shutdown();

  ASSERT_TRUE(controller_->WaitForSessionsEnded(1, std::chrono::milliseconds(kStepWaitMs)));
  const emu::ControllerStats stats = controller_->Stats();
  EXPECT_FALSE(stats.update_complete);
  EXPECT_EQ(1u, stats.closing_packets);
  EXPECT_TRUE(stats.session_ended);
  bool logged = false;
  for (const std::string& line : controller_->Log())
    logged |= line.rfind("closing packet", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace veltisp::qt
