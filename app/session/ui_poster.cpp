#include "app/session/ui_poster.h"

namespace veltisp::app {

void TaskQueue::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  cv_.notify_all();
}

void TaskQueue::RunUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      lock.unlock();
      const bool finished = done();
      lock.lock();
      if (finished) return;
      // A task posted while `done` ran is seen here, so the wait cannot miss it.
      if (tasks_.empty()) cv_.wait(lock);
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

UiPoster TaskQueue::Poster() {
  return [this](std::function<void()> task) { Post(std::move(task)); };
}

}  // namespace veltisp::app
