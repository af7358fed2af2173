// The update job's thread and command-slot transitions (see update_job.h for who calls what).
#include "app/update_job.h"

#include <utility>

namespace veltisp::app {

UpdateJob::~UpdateJob() { Join(); }

void UpdateJob::Start(std::function<void()> pass) {
  // After Stop alone the thread is still joinable, so Start returns here and run_ stays false;
  // only after Join can a new worker start.
  if (worker_.joinable()) return;
  // Set before the thread exists, or the new worker could read the false left by an earlier Stop
  // and end without a pass.
  run_.store(true, std::memory_order_release);
  worker_ = std::thread([this, pass = std::move(pass)] {
    while (run_.load(std::memory_order_acquire)) pass();
  });
}

void UpdateJob::Join() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

bool UpdateJob::Place(uint32_t code) {
  // The code goes first: the worker reads it only after seeing kPlaced.
  CommandState idle = CommandState::kIdle;
  // Refusing here keeps code_ unchanged while another command occupies the slot.
  if (state_.load(std::memory_order_acquire) != idle) return false;
  code_.store(code, std::memory_order_release);
  return state_.compare_exchange_strong(idle, CommandState::kPlaced, std::memory_order_acq_rel);
}

std::optional<uint32_t> UpdateJob::Take() {
  holding_.store(true, std::memory_order_release);
  CommandState placed = CommandState::kPlaced;
  if (!state_.compare_exchange_strong(placed, CommandState::kRunning, std::memory_order_acq_rel)) {
    holding_.store(false, std::memory_order_release);
    return std::nullopt;
  }
  return code_.load(std::memory_order_acquire);
}

bool UpdateJob::Finish(bool hold) {
  CommandState running = CommandState::kRunning;
  // Only kRunning is replaced: if Drop made the slot kIdle during the run, Finish(true) returns
  // false and the slot stays free instead of becoming kHeld.
  return state_.compare_exchange_strong(running, hold ? CommandState::kHeld : CommandState::kIdle,
                                        std::memory_order_acq_rel);
}

}  // namespace veltisp::app
