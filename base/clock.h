// The one source of time for the tool: tick counter, sleeps and descriptor (or handle) waits.
//
// Every time-out and pause in the tool (report waits, event re-reads, the worker's idle sleep) goes
// through a Clock, so that tests can run a 20-second time-out in microseconds (ManualClock) or a
// whole update against a live emulator at many times real speed (ScaledClock). It is not a
// scheduler: it never calls back on its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace veltisp {

class Clock {
 public:
  virtual ~Clock() = default;
  // Millisecond tick counter. It wraps at 2^32; compare ticks as unsigned differences.
  virtual uint32_t TickMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
#ifdef _WIN32
  // Waits until the Windows object `handle` (an event, most often) is signalled or `ms` pass.
  // Returns 1 when it is signalled, 0 when the time ran out, or -1 when the wait itself failed
  // (GetLastError() tells why).
  virtual int WaitHandle(void* handle, uint32_t ms) = 0;
#else
  // Waits until `fd` reports one of `events` (poll(2) flags) or `ms` pass. Returns the revents
  // seen (0 when the time ran out) or -1 with errno set when poll itself failed.
  virtual int PollFd(int fd, short events, uint32_t ms) = 0;
#endif
  // Waits on `changed` for at most `ms` of this clock's time, as condition_variable::wait_for
  // does: the caller holds `lock` and looks at its condition again afterwards, since a wake-up
  // may come early, and a ManualClock returns at once with its time moved on by `ms`. For the
  // devices that live inside the program and have no descriptor to wait on.
  virtual void WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             uint32_t ms) = 0;
};

// Wall time as the process sees it.
class RealClock final : public Clock {
 public:
  uint32_t TickMs() override;
  void SleepMs(uint32_t ms) override;
#ifdef _WIN32
  int WaitHandle(void* handle, uint32_t ms) override;
#else
  int PollFd(int fd, short events, uint32_t ms) override;
#endif
  void WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     uint32_t ms) override;
};

// Real time sped up by a whole factor: every wait and sleep lasts ms / factor real milliseconds and
// the tick counter runs factor times faster. For tests against a live peer in another thread.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(uint32_t factor);
  uint32_t TickMs() override;
  void SleepMs(uint32_t ms) override;
#ifdef _WIN32
  int WaitHandle(void* handle, uint32_t ms) override;
#else
  int PollFd(int fd, short events, uint32_t ms) override;
#endif
  void WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     uint32_t ms) override;

 private:
  uint32_t factor_;
  RealClock real_;
  uint32_t start_;
};

// Time that moves only when somebody waits. A wait first looks whether the descriptor (on Windows
// the handle) is already ready, without blocking; if not, time jumps by the whole wait. Alarms let
// a test act at a chosen moment (drop a flag, close a peer) without a second thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint32_t start = 0) : now_(start) {}
  uint32_t TickMs() override { return now_.load(std::memory_order_acquire); }
  void SleepMs(uint32_t ms) override { Advance(ms); }
#ifdef _WIN32
  int WaitHandle(void* handle, uint32_t ms) override;
#else
  int PollFd(int fd, short events, uint32_t ms) override;
#endif
  // Lets go of `lock` while time moves on (an alarm may take it), then takes it again.
  void WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     uint32_t ms) override;

  // Moves time on by `ms`, running every alarm whose moment is reached, in moment order.
  void Advance(uint32_t ms);
  // Runs `action` once when time reaches `at` (absolute tick).
  void At(uint32_t at, std::function<void()> action);
  // Total time slept or waited since construction (not wrapped).
  uint64_t Elapsed() const { return elapsed_.load(std::memory_order_acquire); }

 private:
  struct Alarm {
    uint64_t at;
    std::function<void()> action;
  };
  std::atomic<uint32_t> now_;
  std::atomic<uint64_t> elapsed_{0};
  uint64_t start_ = now_.load();
  std::mutex mutex_;
  std::vector<Alarm> alarms_;
};

}  // namespace veltisp
