// The update job: the worker thread and the one command slot it serves.
//
// The slot is a single atomic state. A command is placed by the user-interface thread, taken and
// run by the worker, and after a failure held until the controller is unplugged. Whoever moves the
// state away from kPlaced first owns the command's ending: the worker by taking it, the
// user-interface thread by dropping one the worker never took. What the command does, and what the
// screen shows of it, is the driver's business; this class knows only the states and the thread.
//
// Threads: Place, Drop, Stop run on the user-interface thread; Take and Finish on the worker. Every
// transition is a compare-and-swap (or an exchange) with acq_rel order, so the command code stored
// before Place's release is seen by the worker's acquire in Take.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace veltisp::app {

enum class CommandState : uint8_t {
  kIdle,     // nothing placed
  kPlaced,   // placed, not yet taken by the worker
  kRunning,  // taken by the worker and running
  kHeld,     // failed; kept until the controller is unplugged, so Update can do nothing
};

class UpdateJob {
 public:
  UpdateJob() = default;
  ~UpdateJob();
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;

  // Starts the worker, which repeats `pass` for as long as IsWorkerRunning() holds. Does nothing
  // when the worker was started already. Throws std::system_error when no thread can be had.
  void Start(std::function<void()> pass);
  // Asks the worker to leave its loop after the pass it is in.
  void Stop() { run_.store(false, std::memory_order_release); }
  // Stops the worker and waits for it. Idempotent.
  void Join();
  bool IsWorkerRunning() const { return run_.load(std::memory_order_acquire); }

  CommandState State() const { return state_.load(std::memory_order_acquire); }
  // The code of the command placed last (0 before the first).
  uint32_t Code() const { return code_.load(std::memory_order_acquire); }

  // kIdle -> kPlaced with `code`; false when the slot was not idle.
  bool Place(uint32_t code);
  // Worker: kPlaced -> kRunning, the code when it was taken. Marks the worker as holding a command
  // before the swap, so that nobody sees the command running without the worker holding it.
  std::optional<uint32_t> Take();
  // Worker: a command it ran ended; kRunning -> kHeld (`hold`) or kIdle. False when the command
  // had been dropped meanwhile (the state is then left as the dropper made it).
  bool Finish(bool hold);
  // Worker: the command's ending has been delivered, the worker holds nothing any more.
  void Release() { holding_.store(false, std::memory_order_release); }
  // Any state -> kIdle; the state it had. A command that was kPlaced is then the dropper's to end.
  CommandState Drop() { return state_.exchange(CommandState::kIdle, std::memory_order_acq_rel); }

  // The worker holds a command, from taking it to the delivery of its ending. A Drop does not end
  // that: an unplugged controller's command runs on until the worker learns of the unplug.
  bool WorkerHoldsCommand() const { return holding_.load(std::memory_order_acquire); }

 private:
  std::atomic<CommandState> state_{CommandState::kIdle};
  std::atomic<uint32_t> code_{0};
  std::atomic<bool> holding_{false};
  std::atomic<bool> run_{true};
  std::thread worker_;
};

}  // namespace veltisp::app
