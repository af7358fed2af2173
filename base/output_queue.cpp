// The output thread; see output_queue.h.
#include "base/output_queue.h"

#include <utility>

namespace veltisp {

// thread_ is declared last, so the mutex, queue and counters exist before Run() touches them.
OutputQueue::OutputQueue() : thread_([this] { Run(); }) {}

OutputQueue::~OutputQueue() {
  Drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void OutputQueue::Post(std::function<void()> write, bool droppable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (droppable && waiting_.size() >= kMaxWaiting) {
    // Left out of posted_ too, since Drain() would otherwise wait for a write that never runs.
    ++dropped_;
    return;
  }
  waiting_.push_back(std::move(write));
  ++posted_;
  changed_.notify_all();
}

void OutputQueue::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Later posts don't prolong the wait: with 5 posted and 3 written, it ends after two more.
  const size_t target = posted_;
  changed_.wait(lock, [&] { return written_ >= target; });
}

size_t OutputQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void OutputQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and all written
    std::function<void()> write = std::move(waiting_.front());
    waiting_.pop_front();
    // Unlocked so that Post() doesn't block while a write is stuck.
    lock.unlock();
    write();
    lock.lock();
    // Counted only after write() returns, so Drain() also covers the write in progress.
    ++written_;
    changed_.notify_all();
  }
}

}  // namespace veltisp
