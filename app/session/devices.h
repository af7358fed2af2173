// The device options every front end takes (--virtual DIR, --simulate and the simulated
// controller's --fault and --chip-id), checked by one set of rules, and what they open: the HID
// backend and, with --simulate, an emulated controller served in a private directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/hid.h"

namespace veltisp {
class Clock;
namespace emu {
class PrivatePort;
}
}  // namespace veltisp

namespace veltisp::app {

struct DeviceOptions {
  std::string virtualDir;           // --virtual DIR; empty: USB, or VELTISP_VIRTUAL_DIR when set
  bool simulate = false;            // --simulate
  std::vector<std::string> faults;  // --fault KIND[=N], for the simulated controller
  std::string chipId;               // --chip-id WORD, for the simulated controller
  // How long the simulated controller takes per report: 0 answers at once; the window paces it
  // like a USB link so that a person can follow the progress.
  uint32_t simulatedLatencyUs = 0;
  // Plug the simulated controller in when the devices open; the window plugs it in a moment
  // later itself, so that its waiting screen is seen first.
  bool plugSimulatedAtOpen = true;
};

// An emulated controller in a private temporary directory, removed when this goes.
class SimulatedController {
 public:
  explicit SimulatedController(std::unique_ptr<emu::PrivatePort> port);
  ~SimulatedController();
  SimulatedController(const SimulatedController&) = delete;
  SimulatedController& operator=(const SimulatedController&) = delete;

  const std::string& Dir() const;
  // Plugs it in (again); false, with the reason in the trace, when it cannot be.
  bool Plug();
  void Unplug();
  // Why the last Plug failed.
  std::string LastError() const;
  // What the controller's flash holds now.
  std::vector<uint8_t> Flash() const;

 private:
  std::unique_ptr<emu::PrivatePort> port_;
};

struct Devices {
  std::unique_ptr<SimulatedController> simulated;  // only with --simulate
  std::unique_ptr<link::HidBackend> backend;
};

// Checks the options, starts the simulated controller when asked for and makes the backend. On
// failure, nothing is left open and `error` holds one line for a person.
bool OpenDevices(const DeviceOptions& options, Clock& clock, Devices& devices, std::string& error);

}  // namespace veltisp::app
