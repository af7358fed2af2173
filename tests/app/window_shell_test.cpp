// The window shell against a fake toolkit: what a face is told to do, and what the driver behind
// it hears, when the person uses the window. The faces (Qt, Win32, the page) only carry these
// primitives out, so what holds here holds for all three.
#include "app/shell/window_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/failure_category.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "btflash/lod_types.h"
#include "tests/app/fakes.h"
#include "tests/support/queue_until.h"

namespace veltisp::app {
namespace {

using testing::FakeBackend;
using testing::FakeSteps;
using testing::TraceRecorder;

const char* kShellPad = "/dev/virtual/1d79-1234-shell";

btflash::VectorLodLines ShellImage() {
  return btflash::VectorLodLines({"#$mode=flsh_spi8m", "#$sectormap=(60 x 16k, 16 x 4k)", "#$base=0x08000000",
                                  "#$CALIB_BASE=0x000FE000", "#$FACT_SETTINGS_BASE=0x000FF000",
                                  "#$USER_DATA_BASE=0x000Fd000", "#$USER_DATA_SIZE=0x00001000", "@08010000",
                                  "11223344", "55667788", "@08014000", "99AABBCC", "#checksum=00000000"});
}
const std::vector<uint32_t> kShellChecks = {1, 2};

// A toolkit that records what it is told, wakes the test's queue, and answers questions as the
// test says.
class FakeFace final : public WindowFace {
 public:
  explicit FakeFace(TaskQueue& queue) : queue_(queue) {}
  WindowShell* shell = nullptr;
  std::vector<std::string> calls;
  std::vector<int> made;
  int focused = 0;
  // Where the focus goes by itself when the focused control is hidden (a toolkit's own rule), or 0.
  int focusFallsTo = 0;
  bool ended = false;
  bool waitCursor = false;
  std::vector<std::string> boxes;
  // Ask: answered at once with this, or held for the test when empty.
  std::optional<bool> answerAtOnce;
  std::function<void(bool)> heldQuestion;
  std::vector<std::pair<int, std::function<void()>>> timers;

  void MakeControl(const ControlPlacement& p) override { made.push_back(p.id); }
  void ShowControl(int id, bool v) override {
    calls.push_back("show " + std::to_string(id) + " " + std::to_string(v));
    if (!v && id == focused && focusFallsTo) focused = focusFallsTo;
  }
  void EnableControl(int id, bool e) override {
    calls.push_back("enable " + std::to_string(id) + " " + std::to_string(e));
  }
  void SetControlText(int id, const std::string& t) override { calls.push_back("text " + std::to_string(id) + " " + t); }
  void SetControlDescription(int, const std::string&) override {}
  void SetControlName(int, const std::string&) override {}
  void SetControlPicture(int id, int p) override {
    calls.push_back("picture " + std::to_string(id) + " " + std::to_string(p));
  }
  void SetProgressRange(int, int) override {}
  void SetProgressValue(int) override {}
  void Focus(int id) override {
    focused = id;
    calls.push_back("focus " + std::to_string(id));
  }
  int FocusedControl() const override { return focused; }
  void SetWindowTitle(const std::string&) override {}
  void Raise() override {}
  void Beep() override {}
  void SetWaitCursor(bool on) override { waitCursor = on; }
  void ShowMessage(const std::string& text, const std::string& caption) override {
    boxes.push_back(caption + ": " + text);
    calls.push_back("box " + caption);
  }
  void Ask(const std::string&, std::function<void(bool)> answered) override {
    calls.push_back("ask");
    if (answerAtOnce) {
      answered(*answerAtOnce);
      return;
    }
    heldQuestion = std::move(answered);
  }
  void WithdrawQuestion() override {
    calls.push_back("withdraw");
    if (auto q = std::move(heldQuestion)) {
      heldQuestion = nullptr;
      q(false);
    }
  }
  void End() override { ended = true; }
  void Wake() override {
    queue_.Post([this] {
      if (shell) shell->Drain();
    });
  }
  void After(int ms, std::function<void()> task) override { timers.emplace_back(ms, std::move(task)); }

 private:
  TaskQueue& queue_;
};

class Shell : public ::testing::Test {
 protected:
  void Make(FakeSteps::Script script, std::string project = {}) {
    backend_.Add(kShellPad);
    shell_ = std::make_unique<WindowShell>(face_);
    face_.shell = shell_.get();
    driver_ = std::make_unique<CVeltISPDlg>(*shell_, backend_, clock_, std::move(project));
    driver_->SetImage(&image_, &kShellChecks);
    driver_->SetUpdateSteps(FakeSteps::Factory(log_, std::move(script)));
    driver_->SetEventSink([this](const DriverEvent& e) {
      if (e.kind == DriverEvent::Kind::Ended) outcomes_.push_back(e.outcome);
    });
    shell_->AttachDriver(driver_.get());
  }
  void TearDown() override {
    if (driver_) driver_->Shutdown();
    driver_.reset();
    face_.shell = nullptr;
  }
  bool Until(const std::function<bool()>& done) {
    return veltisp::testing::RunQueueUntil(queue_, done, std::chrono::seconds(20));
  }
  void ShowAndConnect() {
    shell_->Shown(1082, 653);
    ASSERT_TRUE(Until([&] { return shell_->Visible(kIdcUpdate) && shell_->Enabled(kIdcUpdate); }));
  }
  // An update that stays in its programming until the link goes.
  static FakeSteps::Script Running() {
    FakeSteps::Script s;
    s.readThrough = true;
    s.percents = {17};
    return s;
  }

  TraceRecorder trace_;
  TaskQueue queue_;
  FakeFace face_{queue_};
  FakeBackend backend_;
  RealClock clock_;
  btflash::VectorLodLines image_ = ShellImage();
  std::shared_ptr<FakeSteps::Log> log_ = std::make_shared<FakeSteps::Log>();
  std::unique_ptr<WindowShell> shell_;
  std::unique_ptr<CVeltISPDlg> driver_;
  std::vector<UpdateOutcome> outcomes_;
};

TEST_F(Shell, MakesTheLayoutThenFirstShowingConnectsAndUpdateTakesTheFocus) {
  Make({});
  std::vector<int> layout;
  for (const ControlPlacement& p : kLayout) layout.push_back(p.id);
  EXPECT_EQ(layout, face_.made);
  EXPECT_EQ(kBmpDarkController, shell_->Picture(kIdcStatusPicture));
  ShowAndConnect();
  EXPECT_TRUE(trace_.Has("width:1082 height:653"));
  EXPECT_EQ(kIdcUpdate, face_.focused);
  EXPECT_FALSE(shell_->Visible(kIdcExit));
  // A second showing (the window restored, say) starts nothing again.
  shell_->Shown(1082, 653);
  const std::vector<std::string> lines = trace_.Lines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Searching USB..."));

  // The controller goes: Update with it, and the keyboard lands on Exit, not on nothing, nor on the
  // picture a toolkit moved it to.
  face_.focusFallsTo = kIdcStatusPicture;
  driver_->Disconnect();
  ASSERT_TRUE(Until([&] { return shell_->Visible(kIdcExit); }));
  EXPECT_FALSE(shell_->Visible(kIdcUpdate));
  EXPECT_EQ(kIdcExit, face_.focused);
}

TEST_F(Shell, WhileAnUpdateRunsNothingStartsAndCloseAsksThenYesIsAnInterruption) {
  Make(Running());
  ShowAndConnect();
  ASSERT_TRUE(shell_->Key(WindowKey::kEnter));
  ASSERT_TRUE(Until([&] { return shell_->UpdateRunning() && log_->Count() >= 2; }));
  EXPECT_TRUE(face_.waitCursor);
  // Update stays in sight but cannot be pressed; clicks and Esc do nothing.
  EXPECT_TRUE(shell_->Visible(kIdcUpdate));
  EXPECT_FALSE(shell_->Enabled(kIdcUpdate));
  EXPECT_TRUE(shell_->SwallowsClick());
  EXPECT_TRUE(shell_->Key(WindowKey::kEscape));
  EXPECT_FALSE(face_.ended);

  face_.answerAtOnce = false;
  EXPECT_FALSE(shell_->CloseCommand());
  EXPECT_FALSE(face_.ended);
  EXPECT_TRUE(shell_->UpdateRunning());

  face_.answerAtOnce = true;
  EXPECT_TRUE(shell_->CloseCommand());
  EXPECT_TRUE(face_.ended);
  ASSERT_TRUE(Until([&] { return !outcomes_.empty(); }));
  // The close, not an unplug: the outcome, its category and the log all say interrupted.
  EXPECT_EQ(ErrorKind::kInterrupted, outcomes_[0].status.kind());
  EXPECT_EQ(FailureCategory::kInterrupted, CategoryOf(outcomes_[0]));
  EXPECT_TRUE(trace_.Has("---- Update ended: FAIL, the update was interrupted (interrupted)"));
  EXPECT_FALSE(trace_.Has("---- Update ended: FAIL, the controller was unplugged (unplugged)"));
}

TEST_F(Shell, TheQuestionIsWithdrawnWhenTheUpdateEndsUnderItAndTheWindowStays) {
  Make(Running());
  ShowAndConnect();
  shell_->Click(kIdcUpdate);
  ASSERT_TRUE(Until([&] { return shell_->UpdateRunning() && log_->Count() >= 2; }));
  EXPECT_FALSE(shell_->CloseCommand());  // the question stays open (held by the fake)
  EXPECT_TRUE(shell_->Asking());
  EXPECT_FALSE(shell_->CloseCommand());  // a second close while it is open asks nothing more
  EXPECT_EQ(1, std::count(face_.calls.begin(), face_.calls.end(), "ask"));
  // The cable slips while the question is open: the update ends, the question goes, No.
  backend_.LastOpened()->PullOut();
  driver_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kShellPad});
  ASSERT_TRUE(Until([&] { return !outcomes_.empty() && !shell_->Asking(); }));
  EXPECT_FALSE(face_.ended);
  EXPECT_EQ(1, std::count(face_.calls.begin(), face_.calls.end(), "withdraw"));
}

TEST_F(Shell, AnUnplugMidUpdateStaysSaidWhileWaitingAndF1ShowsWhyAndWhereToReport) {
  Make(Running());
  shell_->SetReportAdvice("The log is here.");
  ShowAndConnect();
  shell_->Key(WindowKey::kEnter);
  ASSERT_TRUE(Until([&] { return shell_->UpdateRunning() && log_->Count() >= 2; }));
  backend_.LastOpened()->PullOut();
  driver_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kShellPad});
  ASSERT_TRUE(Until([&] { return !outcomes_.empty() && shell_->Visible(kIdcExit) && shell_->Visible(kIdcStatusText); }));
  // Waiting for the controller again, and still saying the controller needs the update.
  EXPECT_EQ(kBmpWaiting, shell_->Picture(kIdcStatusPicture));
  EXPECT_TRUE(shell_->Visible(kIdcStatusText));
  EXPECT_EQ(UnfinishedStatusLine(FailureCategory::kUnplugged), shell_->Text(kIdcStatusText));
  EXPECT_NE(std::string::npos, shell_->Description(kIdcStatusText).find("update it again"));
  ASSERT_TRUE(shell_->Key(WindowKey::kF1));
  ASSERT_EQ(1u, face_.boxes.size());
  const std::string& box = face_.boxes[0];
  EXPECT_EQ(0u, box.rfind(std::string(kReasonCaption) + ": The last update failed: ", 0)) << box;
  EXPECT_NE(std::string::npos, box.find("update it again")) << box;
  EXPECT_EQ("The log is here.", box.substr(box.size() - 16)) << box;
  // Esc now ends the window as it does whenever no update runs.
  EXPECT_TRUE(shell_->Key(WindowKey::kEscape));
  EXPECT_TRUE(face_.ended);
}

TEST_F(Shell, AWrongChipGivesOneInstructionWithoutTheTryAgainPicture) {
  FakeSteps::Script script;
  script.chipOk = false;
  Make(script);
  shell_->SetReportAdvice("The log is here.");
  ShowAndConnect();
  shell_->Key(WindowKey::kEnter);
  ASSERT_TRUE(Until([&] { return !outcomes_.empty(); }));
  ASSERT_TRUE(Until([&] { return shell_->Picture(kIdcResultMark) == kBmpFail && shell_->Visible(kIdcResultMark); }));
  EXPECT_EQ("This tool cannot update this controller - ask its maker", shell_->Text(kIdcStatusText));
  EXPECT_NE(kBmpUnplug, shell_->Picture(kIdcStatusPicture));
  // F1: the reason, then where the log is.
  ASSERT_TRUE(shell_->Key(WindowKey::kF1));
  ASSERT_EQ(1u, face_.boxes.size());
  EXPECT_NE(std::string::npos, face_.boxes[0].find("chip rejected\n\nThe log is here.")) << face_.boxes[0];
}

TEST_F(Shell, AfterAFailureF1OffersTheReportFileAndYesWritesItOffTheWindowThread) {
  FakeSteps::Script script;
  script.chipOk = false;
  Make(script);
  std::thread::id wroteOn;
  shell_->AttachReporter([&] {
    wroteOn = std::this_thread::get_id();
    return std::string("Wrote the report file: here");
  });
  ShowAndConnect();
  // No failure yet: F1 has nothing to show, and nothing offers a report.
  EXPECT_FALSE(shell_->Key(WindowKey::kF1));
  shell_->Key(WindowKey::kEnter);
  ASSERT_TRUE(Until([&] { return !outcomes_.empty() && shell_->Visible(kIdcResultMark); }));
  face_.answerAtOnce = true;
  ASSERT_TRUE(shell_->Key(WindowKey::kF1));
  ASSERT_TRUE(Until([&] { return !face_.boxes.empty(); }));
  EXPECT_EQ(std::string(kReportCaption) + ": Wrote the report file: here", face_.boxes.back());
  EXPECT_NE(std::this_thread::get_id(), wroteOn);
  // Answered No, the reason was all there was to it.
  face_.answerAtOnce = false;
  face_.boxes.clear();
  ASSERT_TRUE(shell_->Key(WindowKey::kF1));
  EXPECT_TRUE(face_.boxes.empty());
}

TEST_F(Shell, ABoxAskedForOnTheWindowThreadStandsOverTheWindowAsItIs) {
  Make({}, "notes.txt");
  shell_->Shown(1082, 653);
  ASSERT_TRUE(Until([&] { return !face_.boxes.empty(); }));
  // The first showing's waiting picture reached the window before the box opened over it.
  const auto picture = std::find(face_.calls.begin(), face_.calls.end(), "picture 1107 179");
  const auto box = std::find(face_.calls.begin(), face_.calls.end(), "box Error");
  EXPECT_TRUE(picture < box);
  EXPECT_EQ("Error: Not an ISP project file", face_.boxes[0]);
}

TEST_F(Shell, TheSimulatedControllerIsPluggedOnceAMomentAfterTheFirstShowingAndItsKeysWork) {
  Make({});
  int plugs = 0, unplugs = 0;
  shell_->AttachSimulator([&] { ++plugs; }, [&] { ++unplugs; });
  shell_->Shown(1082, 653);
  ASSERT_EQ(1u, face_.timers.size());
  EXPECT_EQ(kSimulatedPlugDelayMs, face_.timers[0].first);
  face_.timers[0].second();
  EXPECT_EQ(1, plugs);
  EXPECT_TRUE(shell_->Key(WindowKey::kF5));
  EXPECT_TRUE(shell_->Key(WindowKey::kF6));
  EXPECT_EQ(2, plugs);
  EXPECT_EQ(1, unplugs);
  // A timer that fires after the window has ended plugs nothing.
  shell_->Click(kIdcExit);
  ASSERT_TRUE(face_.ended);
  face_.timers[0].second();
  EXPECT_EQ(2, plugs);
}

TEST_F(Shell, WhereThePersonMustChooseTheControllerChooseShowsFocusedUntilOneConnects) {
  Make({});
  backend_.RemoveAll();
  int chosen = 0;
  shell_->AttachChooser([&] {
    ++chosen;
    backend_.Add(kShellPad);  // the browser's list: the person picks the controller
    driver_->OnConnect();
  }, true);
  shell_->Shown(1082, 653);
  ASSERT_TRUE(Until([&] { return shell_->Visible(kIdcChoose); }));
  EXPECT_TRUE(shell_->Enabled(kIdcChoose));
  EXPECT_EQ(kIdcChoose, face_.focused);
  EXPECT_EQ(std::string(kChooseDescription), shell_->Description(kIdcChoose));
  shell_->Click(kIdcChoose);
  EXPECT_EQ(1, chosen);
  ASSERT_TRUE(Until([&] { return shell_->Visible(kIdcUpdate); }));
  EXPECT_FALSE(shell_->Visible(kIdcChoose));
  EXPECT_EQ(kIdcUpdate, face_.focused);
  // The controller goes: Choose comes back with the waiting steps.
  driver_->Disconnect();
  ASSERT_TRUE(Until([&] { return shell_->Visible(kIdcChoose); }));
}

TEST_F(Shell, WithoutAWayToReachAControllerTheWindowSaysSoAndOffersNoChoose) {
  Make({});
  backend_.RemoveAll();
  shell_->AttachChooser([] {}, false);
  shell_->Shown(1082, 653);
  ASSERT_TRUE(Until([&] { return !face_.boxes.empty(); }));
  EXPECT_EQ(std::string(kNoWebHidCaption) + ": " + std::string(kNoWebHidText), face_.boxes[0]);
  EXPECT_FALSE(shell_->Visible(kIdcChoose));
}

}  // namespace
}  // namespace veltisp::app
