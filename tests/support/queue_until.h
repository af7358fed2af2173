// Runs a user-interface queue until a condition holds, with a watchdog: a test whose condition
// never comes fails after `limit` instead of hanging the suite.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/session/ui_poster.h"

namespace veltisp::testing {

// True when `done` held; false when the watchdog gave up first.
inline bool RunQueueUntil(app::TaskQueue& queue, const std::function<bool()>& done,
                          std::chrono::seconds limit) {
  std::atomic<bool> stop{false}, gaveUp{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stop && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!stop) {
      gaveUp = true;
      queue.Post([] {});  // wakes the queue so that it looks at the condition again
    }
  });
  queue.RunUntil([&] { return gaveUp || done(); });
  stop = true;
  watchdog.join();
  return !gaveUp;
}

}  // namespace veltisp::testing
