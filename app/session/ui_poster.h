// How the driver and the session reach a host's user-interface thread, and the queue that plays
// that thread in a host without a window.
//
// The contract every host keeps: Post(task) may be called from any thread and returns at once;
// the host runs the task later on its user-interface thread, after every task posted before it,
// and never runs one after it has stopped running tasks for good. The window posts into its
// event loop; veltisp-cli's main thread runs a TaskQueue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace veltisp::app {

using UiPoster = std::function<void(std::function<void()>)>;

// Tasks for the thread that calls RunUntil. Tasks left when the queue goes are dropped unrun.
class TaskQueue {
 public:
  void Post(std::function<void()> task);
  // Runs posted tasks, oldest first, until `done` answers true. `done` is asked on the calling
  // thread whenever the queue has run empty, so what it looks at must change only in tasks: then
  // nothing is missed, and the thread sleeps (no spinning) until the next task is posted.
  void RunUntil(const std::function<bool()>& done);
  // A poster for this queue; the queue must outlive every use of it.
  UiPoster Poster();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace veltisp::app
