// The update worker's thread (see update_worker.h).
#include "app/update_worker.h"

#include <utility>

namespace veltisp::app {

void UpdateWorker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { Loop(); });
}

void UpdateWorker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The condition is tested under the lock before sleeping, so a command given before the thread
    // got here is not missed.
    wake_.wait(lock, [&] { return stopped_ || given_; });
    if (stopped_) return;
    Command command = std::move(given_);
    // A moved-from std::function has an unspecified value; clearing it makes Give see the slot as
    // free.
    given_ = nullptr;
    // The command runs unlocked, so meanwhile Give can store the next one and Stop can return
    // without waiting.
    lock.unlock();
    command();
    lock.lock();
  }
}

bool UpdateWorker::Give(Command command) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || given_) return false;
  given_ = std::move(command);
  wake_.notify_one();
  return true;
}

bool UpdateWorker::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  const bool dropped = static_cast<bool>(given_);
  given_ = nullptr;
  wake_.notify_one();
  return dropped;
}

void UpdateWorker::Join() {
  (void)Stop();
  // The thread is moved out under the lock but joined outside it: Loop needs mutex_ to see
  // stopped_, and joining while holding it would deadlock.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool UpdateWorker::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopped_;
}

bool UpdateWorker::RunGivenHere() {
  Command command;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    command = std::move(given_);
    given_ = nullptr;
  }
  if (!command) return false;
  command();
  return true;
}

}  // namespace veltisp::app
