// Runs a user-interface queue until a condition holds, with a watchdog: a test whose condition
// never comes fails after `limit` instead of hanging the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/session/ui_poster.h"

namespace veltisp::testing {

// True when `done` held; false when the watchdog gave up first. The watchdog waits on a condition
// for its limit or for the end, so a test that is done does not wait for it.
inline bool RunQueueUntil(app::TaskQueue& queue, const std::function<bool()>& done,
                          std::chrono::seconds limit) {
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false, gaveUp = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped.wait_for(lock, limit, [&] { return stop; })) return;
    gaveUp = true;
    lock.unlock();
    queue.Post([] {});  // wakes the queue so that it looks at the condition again
  });
  auto givenUp = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return gaveUp;
  };
  queue.RunUntil([&] { return givenUp() || done(); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  stopped.notify_all();
  watchdog.join();
  return !givenUp();
}

}  // namespace veltisp::testing
