// The emulated controller served inside the program, with no socket, pipe or file between it and
// the tool: a HID backend whose one device hands every report straight to the emulator's model.
// For hosts that have no sockets to serve a controller on, like the web page (its ?simulate), and
// for tests that want the whole job on one process's threads.
//
// It is the model (emu/controller_model.h) that answers, so the two sides still meet only on the
// wire bytes. Each report is paced by the latency given, as a USB interrupt endpoint would, on the
// clock the program runs on (so a test's manual clock paces it too); the unplug fault pulls the
// controller out as the socket server does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "emu/controller_model.h"
#include "link/hid.h"

namespace veltisp {
class Clock;
}

namespace veltisp::app {

struct DeviceOptions;

// The emulated controller the device options ask for (--fault, --chip-id), or why they cannot be
// used, in one line for a person (kBadInput).
Result<emu::ControllerConfig> SimulatedControllerConfig(const DeviceOptions& options);

class InProcessController final {
 public:
  // The device path the backend lists the controller under.
  static constexpr const char* kPath = "in-process:1d79-1234-sim";

  // `clock` must outlive the controller and every device opened on it.
  InProcessController(emu::ControllerConfig config, uint32_t latencyUs, Clock& clock);
  ~InProcessController();
  InProcessController(const InProcessController&) = delete;
  InProcessController& operator=(const InProcessController&) = delete;

  // A backend that sees this controller while it is plugged in. It must not outlive the
  // controller; several may exist.
  std::unique_ptr<link::HidBackend> MakeBackend();

  // Plugs it in (a new session of the same model: the flash stays) and tells the backends'
  // notice sinks, on the calling thread.
  void Plug();
  // Pulls it out: an open device answers Gone from then on, and the sinks hear the removal.
  void Unplug();
  bool IsPlugged() const;

  std::vector<uint8_t> Flash() const;
  emu::ControllerStats Stats() const;

  struct State;  // shared with the backends and the opened devices

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltisp::app
