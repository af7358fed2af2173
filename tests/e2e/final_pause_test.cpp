// The last second of an update: after the image-end record the chip finishes on its own while the
// tool waits, and only a controller that stayed attached all that time counts as updated. Here the
// controller is pulled out inside that wait and something comes back under its path before the
// wait is over: the same controller, a storm of quick replugs, or another controller. None of that
// may end in PASS, the newcomer must hear nothing of the old update (no closing packet), and once
// the outcome is out it is an ordinary new arrival. The tool's time runs ten times faster, and the
// pull happens in the final pause itself: the test clock does it when the worker sleeps that pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "app/chip_steps.h"
#include "app/session/fleet.h"
#include "app/session/session.h"
#include "base/clock.h"
#include "emu/virtual_controller.h"
#include "link/backends.h"
#include "tests/app/fakes.h"
#include "tests/e2e/model_link.h"
#include "tests/support/queue_until.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

using app::DriverEvent;
using app::ScreenState;
using namespace std::chrono_literals;

enum class Replug { kSame0ms, kSame100ms, kStorm, kSwap };

struct Case {
  const char* name;
  Replug replug;
};

const Case kCases[] = {
    {"the same controller back at once", Replug::kSame0ms},
    {"the same controller back after 100 ms", Replug::kSame100ms},
    {"four quick unplug/replug pairs", Replug::kStorm},
    {"another controller under the same path", Replug::kSwap},
};

// The tool's time ten times faster, with the final pause (the one 1000 ms sleep of an update) as
// the moment a hook runs: it pulls the controller out and brings something back, on the worker's
// own thread and so inside the pause, whatever the scheduler does.
class FinalPauseClock final : public Clock {
 public:
  std::function<void()> atFinalPause;
  uint32_t TickMs() override { return scaled_.TickMs(); }
  void SleepMs(uint32_t ms) override {
    if (ms == 1000 && atFinalPause) atFinalPause();
    scaled_.SleepMs(ms);
  }
  int PollFd(int fd, short events, uint32_t ms) override { return scaled_.PollFd(fd, events, ms); }
  void WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     uint32_t ms) override {
    scaled_.WaitCondition(changed, lock, ms);
  }
  // Lets `ms` of the tool's time pass, without the hook.
  void Wait(uint32_t ms) { scaled_.SleepMs(ms); }

 private:
  ScaledClock scaled_{10};
};

class FinalPause : public ::testing::TestWithParam<Case> {
 protected:
  ~FinalPause() override {
    original_.reset();
    newcomer_.reset();
  }

  std::unique_ptr<emu::VirtualController> MakeController() {
    emu::VirtualControllerOptions options;
    options.dir = dir_.path().string();
    options.name = "pad0";
    auto controller = std::make_unique<emu::VirtualController>(options);
    EXPECT_TRUE(controller->Plug()) << controller->LastError();
    return controller;
  }

  // In the first update's final pause, on the worker's own thread: pulls the controller out and
  // brings something back under its path, all within the pause.
  void PullDuringTheFinalPause() {
    clock_.atFinalPause = [this] {
      if (pulled_.exchange(true)) return;
      original_->Unplug();
      switch (GetParam().replug) {
        case Replug::kSame0ms:
          original_->Plug();
          break;
        case Replug::kSame100ms:
          clock_.Wait(100);
          original_->Plug();
          break;
        case Replug::kStorm:
          for (int i = 0; i < 4; ++i) {
            clock_.Wait(10);
            original_->Plug();
            clock_.Wait(10);
            if (i < 3) original_->Unplug();
          }
          break;
        case Replug::kSwap:
          newcomer_ = MakeController();
          break;
      }
    };
  }

  // What answers under the controller's path once it is all over.
  emu::VirtualController& Newcomer() { return newcomer_ ? *newcomer_ : *original_; }

  // Runs the queue until `done`, or fails the test after two minutes instead of hanging it.
  void RunUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(testing::RunQueueUntil(queue_, done, 120s)) << "gave up waiting";
  }

  const testing::ShortScratchDir dir_;
  const testing::TestImage image_ = testing::MakeTestImage({4096, 300});
  FinalPauseClock clock_;
  app::TaskQueue queue_;
  std::unique_ptr<emu::VirtualController> original_;
  std::unique_ptr<emu::VirtualController> newcomer_;
  std::atomic<bool> pulled_{false};
};

// As veltisp-cli update and the window host it: one session, the driver's own device notices.
TEST_P(FinalPause, OneSessionFailsAndConnectsTheNewcomerOnlyAfterTheOutcome) {
  original_ = MakeController();
  app::SessionSetup setup;
  setup.devices.virtualDir = dir_.path().string();
  auto opened = app::Session::Open(setup, clock_, nullptr, queue_.Poster());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::unique_ptr<app::Session> session = std::move(opened).value();
  std::optional<app::UpdateOutcome> outcome;
  std::vector<DriverEvent> events;
  session->Listen([&](const DriverEvent& e) {
    events.push_back(e);
    if (e.kind == DriverEvent::Kind::Ended) outcome = e.outcome;
  });
  app::CVeltISPDlg& driver = session->Driver();
  driver.SetImage(&image_.lines, &image_.checks);
  driver.OnShowWindow();
  ASSERT_TRUE(driver.IsConnected());
  PullDuringTheFinalPause();
  driver.OnUpdate();
  RunUntil([&] { return outcome.has_value(); });
  ASSERT_TRUE(pulled_) << "the controller was not pulled inside the final pause";

  EXPECT_FALSE(outcome->success) << GetParam().name;
  EXPECT_EQ(outcome->status.kind(), ErrorKind::kLinkLost) << outcome->reason;
  EXPECT_EQ(outcome->code, static_cast<int>(btflash::ProgramResult::kEndUnconfirmed)) << outcome->reason;
  // The window goes on: what came back is connected as a new arrival, after the outcome.
  RunUntil([&] { return driver.IsConnected(); });
  size_t ended = events.size(), connected = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == DriverEvent::Kind::Ended) ended = i;
    if (events[i].kind == DriverEvent::Kind::State && events[i].state == ScreenState::Connected) connected = i;
  }
  EXPECT_LT(ended, connected) << "the newcomer was connected before the old update's outcome";
  // Nothing of the old update reached the newcomer: no closing packet, no command record.
  EXPECT_EQ(0u, Newcomer().Stats().closing_packets);
  if (newcomer_) {
    EXPECT_EQ(0u, newcomer_->Stats().output_reports);
  }
}

// As veltisp-cli update --all and station host it: a fleet, one session per controller.
TEST_P(FinalPause, TheFleetFailsItAndTheStationUpdatesTheNewcomerOnce) {
  original_ = MakeController();
  auto backend = link::MakeBackend(dir_.path().string(), clock_);
  app::Fleet fleet(*backend, clock_, queue_.Poster());
  fleet.SetImage(&image_.lines, &image_.checks);
  std::vector<app::FleetResult> results;
  fleet.onEnded = [&](const app::FleetResult& r) { results.push_back(r); };
  fleet.onArrival = [&] { fleet.StartAll(); };
  ASSERT_TRUE(fleet.WatchNotices());
  PullDuringTheFinalPause();
  ASSERT_EQ(1u, fleet.StartAll());
  RunUntil([&] { return results.size() == 2; });
  ASSERT_TRUE(pulled_);

  EXPECT_FALSE(results[0].outcome.success) << GetParam().name;
  // The newcomer is a controller of its own: updated once, from its first report, and let go of
  // with its closing packet (which it has taken once its connection has ended).
  EXPECT_TRUE(results[1].outcome.success) << results[1].outcome.reason;
  EXPECT_TRUE(Newcomer().WaitForSessionsEnded(Newcomer().Stats().sessions, 10s));
  EXPECT_EQ(1u, Newcomer().Stats().closing_packets);
  // Nothing more: it is remembered as updated while it stays plugged in.
  fleet.StartAll();
  EXPECT_EQ(0u, fleet.Running());
}

INSTANTIATE_TEST_SUITE_P(Replugs, FinalPause, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           switch (info.param.replug) {
                             case Replug::kSame0ms: return std::string("SameAtOnce");
                             case Replug::kSame100ms: return std::string("SameAfter100ms");
                             case Replug::kStorm: return std::string("Storm");
                             case Replug::kSwap: return std::string("Swap");
                           }
                           return std::string();
                         });

// ---- the final pause unheard: the user-interface thread takes no task until the worker has decided

// What the user-interface thread may hear of an unplug besides the link's own answer.
enum class Hearing {
  kNotices,    // the system's device notices, and the device's hang-up watch
  kWatchOnly,  // no notices (a container, inotify exhausted): the hang-up watch
  kNothing,    // not even that: only the link's answer when the worker asks it
};

// A device that watches for nothing: its hang-up is known only when somebody asks.
class Unwatched final : public link::HidDevice {
 public:
  explicit Unwatched(std::shared_ptr<link::HidDevice> inner) : inner_(std::move(inner)) {}
  const std::string& Path() const override { return inner_->Path(); }
  link::IoResult Write(const uint8_t* r, size_t n, uint32_t ms) override { return inner_->Write(r, n, ms); }
  link::IoResult Read(uint8_t* b, size_t n, uint32_t ms) override { return inner_->Read(b, n, ms); }
  void Shutdown() override { inner_->Shutdown(); }
  bool HungUp() override { return inner_->HungUp(); }

 private:
  std::shared_ptr<link::HidDevice> inner_;
};

// A backend whose system gives no device notices, and whose devices may not watch either.
class NoNotices final : public link::HidBackend {
 public:
  NoNotices(std::unique_ptr<link::HidBackend> inner, bool watch) : inner_(std::move(inner)), watch_(watch) {}
  std::vector<link::DeviceInfo> Enumerate() override { return inner_->Enumerate(); }
  std::shared_ptr<link::HidDevice> Open(const std::string& path, link::OpenFailure* f) override {
    std::shared_ptr<link::HidDevice> device = inner_->Open(path, f);
    if (!device || watch_) return device;
    return std::make_shared<Unwatched>(std::move(device));
  }
  std::string ArrivalMatchKey() const override { return inner_->ArrivalMatchKey(); }
  std::string StartNotices(std::function<void(const link::DeviceNotice&)>) override { return {}; }
  void StopNotices() override {}
  bool ReachesRealControllers() const override { return false; }

 private:
  std::unique_ptr<link::HidBackend> inner_;
  const bool watch_;
};

// The real chip steps, telling the test when programming (the final pause and its check included)
// has returned: the worker has decided by then.
class ToldSteps final : public app::UpdateSteps {
 public:
  ToldSteps(std::unique_ptr<app::UpdateSteps> inner, std::function<void()> programmed)
      : inner_(std::move(inner)), programmed_(std::move(programmed)) {}
  Status CheckChipFamily(uint8_t family) override { return inner_->CheckChipFamily(family); }
  btflash::ProgramOutcome ProgramFlash(std::span<const btflash::LodBlock> blocks) override {
    btflash::ProgramOutcome outcome = inner_->ProgramFlash(blocks);
    programmed_();
    return outcome;
  }
  std::optional<uint32_t> ChipId() const override { return inner_->ChipId(); }

 private:
  std::unique_ptr<app::UpdateSteps> inner_;
  std::function<void()> programmed_;
};

struct UnheardCase {
  const char* name;
  Replug replug;
  Hearing hearing;
};

class FinalPauseUnheard : public ::testing::TestWithParam<UnheardCase> {
 protected:
  ~FinalPauseUnheard() override {
    original_.reset();
    newcomer_.reset();
  }

  std::unique_ptr<emu::VirtualController> MakeController(uint32_t chipId) {
    emu::VirtualControllerOptions options;
    options.dir = dir_.path().string();
    options.name = "pad0";
    options.controller.chip_id = chipId;
    auto controller = std::make_unique<emu::VirtualController>(options);
    EXPECT_TRUE(controller->Plug()) << controller->LastError();
    return controller;
  }

  // One update as veltisp-cli update hosts it (the host lets go and closes when it hears the
  // outcome), while this thread, its user-interface thread, takes no task from the update's start
  // until the worker has decided: as when the terminal it draws on is paused.
  app::UpdateOutcome UpdateUnheard(Replug replug, Hearing hearing) {
    newcomer_.reset();
    original_.reset();
    original_ = MakeController(0x58560000);
    FinalPauseClock clock;
    app::TaskQueue queue;
    std::unique_ptr<app::Session> session;
    if (hearing == Hearing::kNotices) {
      app::SessionSetup setup;
      setup.devices.virtualDir = dir_.path().string();
      auto opened = app::Session::Open(setup, clock, nullptr, queue.Poster());
      EXPECT_TRUE(opened.ok()) << opened.status().message();
      if (!opened.ok()) return {};
      session = std::move(opened).value();
    } else {
      session = app::Session::Host(
          std::make_unique<NoNotices>(link::MakeVirtualBackend(dir_.path().string(), clock), hearing == Hearing::kWatchOnly),
          clock, nullptr, queue.Poster());
    }
    app::CVeltISPDlg& driver = session->Driver();
    std::optional<app::UpdateOutcome> outcome;
    session->Listen([&](const DriverEvent& e) {
      if (e.kind != DriverEvent::Kind::Ended || outcome) return;
      outcome = e.outcome;
      driver.Disconnect();
      driver.OnClose();
    });
    driver.SetImage(&image_.lines, &image_.checks);
    std::mutex mutex;
    std::condition_variable changed;
    bool programmed = false;
    driver.SetUpdateSteps([&](btflash::ReportPort& port, btflash::FlashDisplay& display) {
      return std::make_unique<ToldSteps>(app::MakeChipSteps(port, display, clock, image_.checks), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        programmed = true;
        changed.notify_all();
      });
    });
    clock.atFinalPause = [&] {
      original_->Unplug();
      switch (replug) {
        case Replug::kSame0ms:
        case Replug::kSame100ms:
          original_->Plug();
          break;
        case Replug::kStorm:
          for (int i = 0; i < 4; ++i) {
            original_->Plug();
            if (i < 3) original_->Unplug();
          }
          break;
        case Replug::kSwap:
          newcomer_ = MakeController(0x58560001);
          break;
      }
    };
    app::testing::TraceRecorder trace;
    driver.OnShowWindow();
    EXPECT_TRUE(driver.IsConnected());
    driver.OnUpdate();
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return programmed; })) << "the update never ended";
    }
    EXPECT_TRUE(testing::RunQueueUntil(queue, [&] { return outcome.has_value(); }, 60s));
    session.reset();
    // The tool's own word that it opened a controller once, the one it updated: whatever came back
    // was never connected (the controller's count of sessions may lag behind its socket).
    const auto lines = trace.Lines();
    opened_ = std::count(lines.begin(), lines.end(), "USB found!");
    return outcome.value_or(app::UpdateOutcome{});
  }

  const testing::ShortScratchDir dir_;
  const testing::TestImage image_ = testing::MakeTestImage({4096, 300});
  std::unique_ptr<emu::VirtualController> original_;
  std::unique_ptr<emu::VirtualController> newcomer_;
  long opened_ = 0;  // controllers the last update's session opened
};

// No PASS, with or without device notices, though no notice was heard before the decision; what
// came back under the path is never connected, so it gets nothing.
TEST_P(FinalPauseUnheard, NoPassAndNothingForWhatCameBack) {
  const UnheardCase& c = GetParam();
  const app::UpdateOutcome outcome = UpdateUnheard(c.replug, c.hearing);
  EXPECT_FALSE(outcome.success) << c.name;
  EXPECT_EQ(outcome.status.kind(), ErrorKind::kLinkLost) << outcome.reason;
  EXPECT_EQ(outcome.code, static_cast<int>(btflash::ProgramResult::kEndUnconfirmed)) << outcome.reason;
  if (c.hearing == Hearing::kNothing) {
    // Nothing reached the machine before the outcome: the worker's own question to the link
    // decided it.
    EXPECT_NE(outcome.reason.find("went away before the chip confirmed"), std::string::npos) << outcome.reason;
  }
  // Each connection is a session of the controller's: the one of the update, and no other.
  emu::VirtualController& back = newcomer_ ? *newcomer_ : *original_;
  EXPECT_EQ(opened_, 1) << c.name;
  EXPECT_EQ(back.Stats().sessions, newcomer_ ? 0u : 1u) << c.name;
  EXPECT_EQ(back.Stats().closing_packets, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Replugs, FinalPauseUnheard,
    ::testing::Values(UnheardCase{"the same back at once", Replug::kSame0ms, Hearing::kNotices},
                      UnheardCase{"a storm of replugs", Replug::kStorm, Hearing::kNotices},
                      UnheardCase{"another controller", Replug::kSwap, Hearing::kNotices},
                      UnheardCase{"the same back, no notices", Replug::kSame0ms, Hearing::kWatchOnly},
                      UnheardCase{"another controller, no notices", Replug::kSwap, Hearing::kWatchOnly},
                      UnheardCase{"the same back, nothing heard", Replug::kSame0ms, Hearing::kNothing},
                      UnheardCase{"another controller, nothing heard", Replug::kSwap, Hearing::kNothing}),
    [](const ::testing::TestParamInfo<UnheardCase>& info) {
      std::string name = info.param.replug == Replug::kSwap    ? "Swap"
                         : info.param.replug == Replug::kStorm ? "Storm"
                                                               : "Same";
      switch (info.param.hearing) {
        case Hearing::kNotices: return name;
        case Hearing::kWatchOnly: return name + "WithoutNotices";
        case Hearing::kNothing: return name + "HearingNothing";
      }
      return name;
    });

// Twenty swaps in a row inside the final pause: the swapped-in controller never hears a closing
// packet, nor anything else.
TEST_F(FinalPauseUnheard, TwentySwapsNeverReachTheNewcomer) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(::testing::Message() << "swap " << i);
    const Hearing hearing[] = {Hearing::kNotices, Hearing::kWatchOnly, Hearing::kNothing};
    const app::UpdateOutcome outcome = UpdateUnheard(Replug::kSwap, hearing[i % 3]);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(newcomer_);
    EXPECT_EQ(opened_, 1);
    EXPECT_EQ(newcomer_->Stats().sessions, 0u);
    EXPECT_EQ(newcomer_->Stats().closing_packets, 0u);
  }
}

}  // namespace
}  // namespace veltisp
