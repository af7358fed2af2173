#include "base/clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <time.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace veltisp {
namespace {

#ifdef _WIN32

uint64_t MonotonicMs() { return GetTickCount64(); }

// Sleep() counts whole milliseconds; rounding up keeps a short sleep from becoming a busy loop.
void SleepRealUs(uint64_t us) {
  Sleep(static_cast<DWORD>(std::min<uint64_t>((us + 999) / 1000, INFINITE - 1)));
}

int WaitRealMs(void* handle, uint32_t ms) {
  switch (WaitForSingleObject(static_cast<HANDLE>(handle), std::min<DWORD>(ms, INFINITE - 1))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      return 1;
    case WAIT_TIMEOUT:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

uint32_t RealClock::TickMs() { return static_cast<uint32_t>(MonotonicMs()); }
void RealClock::SleepMs(uint32_t ms) { SleepRealUs(static_cast<uint64_t>(ms) * 1000u); }
int RealClock::WaitHandle(void* handle, uint32_t ms) { return WaitRealMs(handle, ms); }

ScaledClock::ScaledClock(uint32_t factor)
    : factor_(factor == 0 ? 1 : factor), start_(real_.TickMs()) {}
uint32_t ScaledClock::TickMs() { return (real_.TickMs() - start_) * factor_; }
void ScaledClock::SleepMs(uint32_t ms) { SleepRealUs(static_cast<uint64_t>(ms) * 1000u / factor_); }
int ScaledClock::WaitHandle(void* handle, uint32_t ms) {
  // Round up so that a short wait still yields the processor instead of spinning.
  return WaitRealMs(handle, (ms + factor_ - 1) / factor_);
}

int ManualClock::WaitHandle(void* handle, uint32_t ms) {
  int r = WaitRealMs(handle, 0);
  if (r != 0) return r;
  Advance(ms);
  return WaitRealMs(handle, 0);
}

#else

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepRealUs(uint64_t us) {
  timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>((us % 1000000u) * 1000u)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int PollRealMs(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

uint32_t RealClock::TickMs() { return static_cast<uint32_t>(MonotonicMs()); }
void RealClock::SleepMs(uint32_t ms) { SleepRealUs(static_cast<uint64_t>(ms) * 1000u); }
int RealClock::PollFd(int fd, short events, uint32_t ms) {
  return PollRealMs(fd, events, static_cast<int>(std::min<uint32_t>(ms, 1u << 30)));
}

ScaledClock::ScaledClock(uint32_t factor) : factor_(factor == 0 ? 1 : factor), start_(real_.TickMs()) {}
uint32_t ScaledClock::TickMs() { return (real_.TickMs() - start_) * factor_; }
void ScaledClock::SleepMs(uint32_t ms) { SleepRealUs(static_cast<uint64_t>(ms) * 1000u / factor_); }
int ScaledClock::PollFd(int fd, short events, uint32_t ms) {
  // Round up so that a short wait still yields the processor instead of spinning.
  return PollRealMs(fd, events, static_cast<int>((ms + factor_ - 1) / factor_));
}

int ManualClock::PollFd(int fd, short events, uint32_t ms) {
  int r = PollRealMs(fd, events, 0);
  if (r != 0) return r;
  Advance(ms);
  return PollRealMs(fd, events, 0);
}

#endif

void RealClock::WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                              uint32_t ms) {
  changed.wait_for(lock, std::chrono::milliseconds(ms));
}

void ScaledClock::WaitCondition(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                                uint32_t ms) {
  // Whole real milliseconds, rounded up as the other waits are: the tick counter moves by a real
  // millisecond at a time, so a shorter wait would only come back to find no time passed.
  changed.wait_for(lock, std::chrono::milliseconds((static_cast<uint64_t>(ms) + factor_ - 1) / factor_));
}

void ManualClock::WaitCondition(std::condition_variable&, std::unique_lock<std::mutex>& lock, uint32_t ms) {
  lock.unlock();
  Advance(ms);
  lock.lock();
}

void ManualClock::Advance(uint32_t ms) {
  uint64_t target = elapsed_.load(std::memory_order_acquire) + ms;
  for (;;) {
    std::function<void()> due;
    uint64_t due_at = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::min_element(alarms_.begin(), alarms_.end(),
                                 [](const Alarm& a, const Alarm& b) { return a.at < b.at; });
      if (it != alarms_.end() && it->at <= target) {
        due = std::move(it->action);
        due_at = it->at;
        alarms_.erase(it);
      }
    }
    if (!due) break;
    uint64_t now = std::max(elapsed_.load(std::memory_order_acquire), due_at);
    elapsed_.store(now, std::memory_order_release);
    now_.store(static_cast<uint32_t>(start_ + now), std::memory_order_release);
    due();
  }
  elapsed_.store(target, std::memory_order_release);
  now_.store(static_cast<uint32_t>(start_ + target), std::memory_order_release);
}

void ManualClock::At(uint32_t at, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t rel = static_cast<uint32_t>(at - static_cast<uint32_t>(start_));
  alarms_.push_back({rel, std::move(action)});
}

}  // namespace veltisp
