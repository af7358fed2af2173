// The last second of an update: after the image-end record the chip finishes on its own while the
// tool waits, and only a controller that stayed attached all that time counts as updated. Here the
// controller is pulled out inside that wait and something comes back under its path before the
// wait is over: the same controller, a storm of quick replugs, or another controller. None of that
// may end in PASS, the newcomer must hear nothing of the old update (no closing packet), and once
// the outcome is out it is an ordinary new arrival.
#include <gtest/gtest.h>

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

#include "app/session/fleet.h"
#include "app/session/session.h"
#include "base/clock.h"
#include "emu/virtual_controller.h"
#include "link/backends.h"
#include "tests/support/queue_until.h"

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

class FinalPause : public ::testing::TestWithParam<Case> {
 protected:
  FinalPause() {
    // Short: a socket's path must fit in 108 bytes, which the test's own name would not leave.
    char name[] = "/tmp/veltisp-pause-XXXXXX";
    if (mkdtemp(name)) dir_ = name;
  }
  ~FinalPause() override {
    if (pulling_.joinable()) pulling_.join();
    original_.reset();
    newcomer_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<emu::VirtualController> MakeController() {
    emu::VirtualControllerOptions options;
    options.dir = dir_.string();
    options.name = "pad0";
    auto controller = std::make_unique<emu::VirtualController>(options);
    EXPECT_TRUE(controller->Plug()) << controller->LastError();
    return controller;
  }

  // Once the image-end record has reached the controller (the tool then reads it back in one round
  // trip and waits a second), pulls it out and brings something back under its path, all within a
  // few hundred milliseconds.
  void PullDuringTheFinalPause() {
    pulling_ = std::thread([this] {
      const auto giveUp = std::chrono::steady_clock::now() + 120s;
      while (original_->Stats().image_ends == 0) {
        if (std::chrono::steady_clock::now() > giveUp) return;
        std::this_thread::sleep_for(2ms);
      }
      std::this_thread::sleep_for(150ms);
      original_->Unplug();
      switch (GetParam().replug) {
        case Replug::kSame0ms:
          original_->Plug();
          break;
        case Replug::kSame100ms:
          std::this_thread::sleep_for(100ms);
          original_->Plug();
          break;
        case Replug::kStorm:
          for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(10ms);
            original_->Plug();
            std::this_thread::sleep_for(10ms);
            if (i < 3) original_->Unplug();
          }
          break;
        case Replug::kSwap:
          newcomer_ = MakeController();
          break;
      }
      pulled_ = true;
    });
  }

  // What answers under the controller's path once it is all over.
  emu::VirtualController& Newcomer() { return newcomer_ ? *newcomer_ : *original_; }

  // Runs the queue until `done`, or fails the test after two minutes instead of hanging it.
  void RunUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(testing::RunQueueUntil(queue_, done, 120s)) << "gave up waiting";
  }

  std::filesystem::path dir_;
  RealClock clock_;
  app::TaskQueue queue_;
  std::unique_ptr<emu::VirtualController> original_;
  std::unique_ptr<emu::VirtualController> newcomer_;
  std::atomic<bool> pulled_{false};
  std::thread pulling_;
};

// As veltisp-cli update and the window host it: one session, the driver's own device notices.
TEST_P(FinalPause, OneSessionFailsAndConnectsTheNewcomerOnlyAfterTheOutcome) {
  original_ = MakeController();
  app::SessionSetup setup;
  setup.devices.virtualDir = dir_.string();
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
  driver.OnShowWindow();
  ASSERT_TRUE(driver.IsConnected());
  PullDuringTheFinalPause();
  driver.OnUpdate();
  RunUntil([&] { return outcome.has_value(); });
  ASSERT_TRUE(pulled_) << "the controller was not pulled inside the final pause";

  EXPECT_FALSE(outcome->success) << GetParam().name;
  EXPECT_NE(outcome->reason.find("went away"), std::string::npos) << outcome->reason;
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
  auto backend = link::MakeBackend(dir_.string(), clock_);
  app::Fleet fleet(*backend, clock_, queue_.Poster());
  std::vector<app::FleetResult> results;
  fleet.onEnded = [&](const app::FleetResult& r) { results.push_back(r); };
  fleet.onArrival = [&] { fleet.StartAll(); };
  ASSERT_TRUE(fleet.WatchNotices());
  PullDuringTheFinalPause();
  ASSERT_EQ(1u, fleet.StartAll());
  RunUntil([&] { return results.size() == 2; });
  ASSERT_TRUE(pulled_);

  EXPECT_FALSE(results[0].outcome.success) << GetParam().name;
  // The newcomer is a controller of its own: updated once, from its first report.
  EXPECT_TRUE(results[1].outcome.success) << results[1].outcome.reason;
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

}  // namespace
}  // namespace veltisp
