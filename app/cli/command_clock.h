// The clock a command's waits run on: read time-outs, the final pause before the closing packet,
// the pauses after notices nobody awaits. Real time, always, for a controller on USB.
//
// The tests that run veltisp-cli as a process would otherwise wait those out in real time (a
// dropped report costs two 20 s read time-outs). VELTISP_TEST_TIME_SCALE=N (2 to 1000) runs them
// N times faster, and only when every controller the command can reach is simulated or virtual
// (--simulate, --virtual DIR, VELTISP_VIRTUAL_DIR): a real controller is never hurried.
#pragma once
#include <cstdint>
#include <memory>

#include "app/session/devices.h"
#include "base/clock.h"

namespace veltisp::cli {

constexpr const char* kTestTimeScaleEnv = "VELTISP_TEST_TIME_SCALE";

// The factor VELTISP_TEST_TIME_SCALE asks for these devices: 1 (real time) when it is not set, not
// a whole number from 2 to 1000, or when the devices may be real controllers.
uint32_t TestTimeScale(const app::DeviceOptions& devices);

class CommandClock final : public Clock {
 public:
  explicit CommandClock(const app::DeviceOptions& devices);
  uint32_t TickMs() override { return clock_->TickMs(); }
  void SleepMs(uint32_t ms) override { clock_->SleepMs(ms); }
#ifdef _WIN32
  int WaitHandle(void* handle, uint32_t ms) override { return clock_->WaitHandle(handle, ms); }
#else
  int PollFd(int fd, short events, uint32_t ms) override { return clock_->PollFd(fd, events, ms); }
#endif
  void WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     uint32_t ms) override {
    clock_->WaitCondition(changed, lock, ms);
  }

 private:
  std::unique_ptr<Clock> clock_;
};

}  // namespace veltisp::cli
