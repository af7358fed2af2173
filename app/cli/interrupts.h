// SIGINT, SIGTERM and SIGHUP for the commands that run until they are stopped: a watcher thread
// hands each one to `onSignal`, which posts the real work to the main thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <functional>
#include <thread>

#include "base/stop_signals.h"

namespace veltisp::cli {

// The terminal closed under the program: nobody is left to read it or to send another signal.
inline bool IsHangUp(int signal) {
#ifdef SIGHUP
  return signal == SIGHUP;
#else
  (void)signal;
  return false;
#endif
}

class Interrupts {
 public:
  explicit Interrupts(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (signals_.Ready()) watcher_ = std::thread([this] { Watch(); });
  }
  ~Interrupts() {
    if (!watcher_.joinable()) return;
    signals_.WakeReader();
    watcher_.join();
  }
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  // The first signal received, or 0.
  int Received() const { return received_.load(); }

 private:
  void Watch() {
    for (;;) {
      char c = 0;
      const ssize_t n = read(signals_.ReadFd(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      int none = 0;
      received_.compare_exchange_strong(none, c);
      onSignal_(c);
    }
  }

  StopSignals signals_;
  std::function<void(int)> onSignal_;
  std::thread watcher_;
  std::atomic<int> received_{0};
};

}  // namespace veltisp::cli
