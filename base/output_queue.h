// Output that never holds up whoever produces it: writes to a terminal or a pipe are handed to a
// thread of their own, which waits on a paused terminal (Ctrl+S, a Windows console in which text is
// being selected), a full pipe or a slow console in its caller's stead.
//
// What a person reads may then come late; what the program decides and when it decides it do not
// depend on it. Writes run in the order they were posted. A redraw that a later one replaces (a
// progress bar) may be posted as droppable: while too many writes wait, it is left out rather than
// queued, so a terminal paused for hours costs a bounded amount of memory. Nothing else is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace veltisp {

class OutputQueue {
 public:
  // Droppable writes are left out while this many writes wait.
  static constexpr size_t kMaxWaiting = 256;

  OutputQueue();
  // Writes out everything posted (Drain), then ends the thread.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `write` for the output thread; returns at once. Any thread.
  void Post(std::function<void()> write, bool droppable = false);
  // Waits until every write posted before it has run. Not from a write.
  void Drain();
  // Droppable writes left out so far.
  size_t Dropped() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  size_t posted_ = 0;    // guarded by mutex_
  size_t written_ = 0;   // guarded by mutex_
  size_t dropped_ = 0;   // guarded by mutex_
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltisp
