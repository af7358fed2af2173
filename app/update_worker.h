// The update worker: the thread that runs the update command, one at a time.
//
// It runs only what it is given: a command bound to one connection, which speaks the protocol and
// hands its outcome back as an event to the user-interface thread. It decides nothing about the
// connection or the screen (the connection machine does). Between commands it waits on a condition
// for the next one or for Stop, so an idle worker costs nothing and a command starts at once.
//
// Threads: Give, Stop, Join and RunGivenHere on the user-interface thread; the command runs on the
// worker thread (or, with no thread started, on whoever calls RunGivenHere).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace veltisp::app {

class UpdateWorker {
 public:
  using Command = std::function<void()>;

  UpdateWorker() = default;
  ~UpdateWorker() { Join(); }
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Starts the thread. Does nothing when it runs already or was stopped. Throws std::system_error
  // when no thread can be had.
  void Start();
  // Hands over the next command; false when one is given and not yet taken, or after Stop.
  bool Give(Command command);
  // No command is taken any more; one given and not yet taken is dropped (true then: its end is
  // the caller's to tell). A command that runs goes on until it returns: whoever stops the worker
  // closes its link first, so that is soon.
  bool Stop();
  // Stops, then waits for the thread. Idempotent.
  void Join();
  // Until Stop.
  bool Running() const;
  // Runs the given command on the calling thread, for tests that drive the worker by hand; false
  // when none was given.
  bool RunGivenHere();

 private:
  void Loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Command given_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace veltisp::app
