// How the driver and the session reach a host's user-interface thread, and the queue that plays
// that thread in a host without a window.
//
// The contract every host keeps: Post(task) may be called from any thread and returns at once;
// the host runs the task later on its user-interface thread, after every task posted before it,
// and never runs one after it has stopped running tasks for good. A window posts into its event
// loop through a WindowTaskQueue; veltisp-cli's main thread runs a TaskQueue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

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

// Tasks for a window's thread, run by the window's own event loop. Post adds the task under a lock
// and, unless a wake is already on its way, calls `wake`, which must be callable from any thread
// and only ask the window to drain the queue soon (post it an event or a message). When that
// arrives, the window calls Woken and then takes the tasks with Next, oldest first, one at a time
// until none is left. One wake at a time keeps the window's own queue short, so a worker posting
// fast never starves the window's painting; one task at a time, with a wake sent on for the tasks
// left behind, keeps the order and the flow even when a task opens a modal box, whose own loop
// then drains the tasks behind it. Posters share the queue, so it outlives the window; once the
// window detaches it, late tasks are dropped and nothing is woken.
class WindowTaskQueue {
 public:
  explicit WindowTaskQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wake_) return;
    tasks_.push_back(std::move(task));
    WakeLocked();
  }

  // The wake has arrived: a task posted from now on needs another.
  void Woken() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_pending_ = false;
  }

  // The oldest task, or an empty function when none is queued.
  std::function<void()> Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return {};
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    if (!tasks_.empty()) WakeLocked();
    return task;
  }

  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = nullptr;
    tasks_.clear();
  }

  // A poster that holds a share of `queue`.
  static UiPoster PosterOf(std::shared_ptr<WindowTaskQueue> queue) {
    return [queue = std::move(queue)](std::function<void()> task) { queue->Post(std::move(task)); };
  }

 private:
  void WakeLocked() {
    if (wake_pending_ || !wake_) return;
    wake_pending_ = true;
    wake_();
  }

  std::mutex mutex_;
  std::function<void()> wake_;
  bool wake_pending_ = false;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace veltisp::app
