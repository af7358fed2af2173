// Several controllers at once (update --all and the station): emulated controllers served in one
// directory, the tool's virtual backend over their sockets, one fleet on one user-interface queue.
// The tool writes a small image of three blocks, its time ten times faster than real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/session/fleet.h"
#include "base/clock.h"
#include "emu/virtual_controller.h"
#include "firmware/embedded_image.h"
#include "link/backends.h"
#include "model_link.h"
#include "tests/support/queue_until.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

class FleetTest : public ::testing::Test {
 protected:
  // Serves controller "padN" with `config` in the test's directory, plugged in.
  emu::VirtualController& Serve(int n, emu::ControllerConfig config = {}) {
    emu::VirtualControllerOptions options;
    options.dir = dir_.path().string();
    options.name = "pad" + std::to_string(n);
    options.controller = config;
    controllers_[n] = std::make_unique<emu::VirtualController>(options);
    EXPECT_TRUE(controllers_[n]->Plug()) << controllers_[n]->LastError();
    return *controllers_[n];
  }
  std::string PathOf(int n) const { return controllers_.at(n)->SocketPath(); }

  void MakeFleet() {
    backend_ = link::MakeBackend(dir_.path().string(), clock_);
    fleet_ = std::make_unique<app::Fleet>(*backend_, clock_, queue_.Poster());
    fleet_->SetImage(&image_.lines, &image_.checks);
    fleet_->onEnded = [this](const app::FleetResult& r) { results_.push_back(r); };
  }

  // Runs the queue until `done`, or fails the test after a minute instead of hanging it.
  void RunUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(testing::RunQueueUntil(queue_, done, std::chrono::seconds(60))) << "gave up waiting";
  }

  std::map<std::string, int> SuccessesByPath() const {
    std::map<std::string, int> by;
    for (const auto& r : results_) by[r.controller.path] += r.outcome.success ? 1 : 0;
    return by;
  }
  const app::FleetResult& ResultFor(int n) const {
    for (const auto& r : results_)
      if (r.controller.path == PathOf(n)) return r;
    ADD_FAILURE() << "no result for pad" << n;
    return results_.front();
  }
  bool FlashHoldsImage(int n) const {
    return testing::BytesDifferingFromImage(controllers_.at(n)->Flash(), image_.lines) == 0;
  }

  testing::ScratchDir dir_{"vf"};
  const testing::TestImage image_ = testing::MakeTestImage({4096, 4096, 300});
  ScaledClock clock_{10};
  app::TaskQueue queue_;
  std::map<int, std::unique_ptr<emu::VirtualController>> controllers_;
  std::unique_ptr<link::HidBackend> backend_;
  std::unique_ptr<app::Fleet> fleet_;  // last: gone before the backend and the controllers
  std::vector<app::FleetResult> results_;
};

TEST_F(FleetTest, FourAtOnceEachSucceedsOrFailsAlone) {
  // Which of the four misbehaves, and how: none, a corrupted answer, an unplug mid-update.
  struct Case {
    const char* what;
    uint32_t corruptInput;
    uint32_t unplugAfter;
  } cases[] = {{"none", 0, 0}, {"corrupt-input", 40, 0}, {"unplug", 0, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    results_.clear();
    controllers_.clear();
    fleet_.reset();
    for (int n = 0; n < 4; ++n) {
      emu::ControllerConfig config;
      if (n == 2) {
        config.faults.corrupt_input = c.corruptInput;
        config.faults.unplug_after = c.unplugAfter;
      }
      Serve(n, config);
    }
    MakeFleet();
    fleet_->WatchNotices();
    ASSERT_EQ(fleet_->StartAll(), 4u);
    EXPECT_EQ(fleet_->Running(), 4u);
    RunUntil([&] { return fleet_->Running() == 0; });
    ASSERT_EQ(results_.size(), 4u);
    const bool faulty = std::string(c.what) != "none";
    for (int n = 0; n < 4; ++n) {
      const bool fails = faulty && n == 2;
      EXPECT_EQ(ResultFor(n).outcome.success, !fails) << "pad" << n << ": " << ResultFor(n).outcome.reason;
      if (!fails) {
        EXPECT_TRUE(FlashHoldsImage(n)) << "pad" << n;
      }
      EXPECT_EQ(ResultFor(n).controller.serial, "pad" + std::to_string(n));
      EXPECT_GT(ResultFor(n).seconds, 0.0);
    }
    // Started once, ended once: no controller is updated again while it stays plugged in.
    EXPECT_EQ(fleet_->StartAll(), 0u);
  }
}

TEST_F(FleetTest, StationUpdatesAgainOnlyAfterAReplug) {
  Serve(0);
  Serve(1);
  MakeFleet();
  fleet_->onArrival = [this] { fleet_->StartAll(); };
  ASSERT_TRUE(fleet_->WatchNotices());
  fleet_->StartAll();
  RunUntil([&] { return results_.size() == 2 && fleet_->Running() == 0; });

  // pad0 out and in again: updated a second time. pad1 stays plugged in: left alone, also when
  // another controller arrives.
  controllers_[0]->Unplug();
  controllers_[0]->Plug();
  RunUntil([&] { return results_.size() == 3 && fleet_->Running() == 0; });
  Serve(2);
  RunUntil([&] { return results_.size() == 4 && fleet_->Running() == 0; });

  const auto successes = SuccessesByPath();
  EXPECT_EQ(successes.at(PathOf(0)), 2);
  EXPECT_EQ(successes.at(PathOf(1)), 1);
  EXPECT_EQ(successes.at(PathOf(2)), 1);
  EXPECT_EQ(results_.size(), 4u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_TRUE(FlashHoldsImage(n)) << "pad" << n;
  }
}

}  // namespace
}  // namespace veltisp
