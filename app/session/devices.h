// The device options every front end takes (--virtual DIR, --simulate and the simulated
// controller's --fault and --chip-id), checked by one set of rules, and what they open: the HID
// backend and, with --simulate, an emulated controller served in a private directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "link/hid.h"

namespace veltisp {
class Clock;
namespace emu {
class PrivatePort;
}
}  // namespace veltisp

namespace veltisp::app {

// The most controllers --simulate=N makes: each holds a flash of its own (1 MiB) and a server, and
// a station has no use for more than a hub's worth.
inline constexpr uint32_t kMaxSimulatedControllers = 64;

struct DeviceOptions {
  std::string virtualDir;           // --virtual DIR; empty: USB, or VELTISP_VIRTUAL_DIR when set
  bool simulate = false;            // --simulate
  uint32_t simulatedCount = 1;      // --simulate=N: this many controllers, all alike (kMaxSimulatedControllers)
  std::vector<std::string> faults;  // --fault KIND[=N], for the simulated controller
  std::string chipId;               // --chip-id WORD, for the simulated controller
  // How long the simulated controller takes per report: 0 answers at once; the window paces it
  // like a USB link so that a person can follow the progress.
  uint32_t simulatedLatencyUs = 0;
  // Plug the simulated controller in when the devices open; the window plugs it in a moment
  // later itself, so that its waiting screen is seen first.
  bool plugSimulatedAtOpen = true;
  // --allow-test-firmware: a build with test firmware writes it into real controllers too.
  bool allowTestFirmware = false;
};

// An emulated controller in a private temporary directory, removed when the last controller served
// in it goes.
class SimulatedController {
 public:
  SimulatedController(std::shared_ptr<emu::PrivatePort> port, size_t index);
  ~SimulatedController();
  SimulatedController(const SimulatedController&) = delete;
  SimulatedController& operator=(const SimulatedController&) = delete;

  const std::string& Dir() const;
  // Plugs it in (again). When it cannot be, the reason is traced as well as returned (kIo), so a
  // window that plugs it in from a key press may let the status go.
  Status Plug();
  void Unplug();
  // What the controller's flash holds now.
  std::vector<uint8_t> Flash() const;

 private:
  std::shared_ptr<emu::PrivatePort> port_;
  size_t index_;
};

struct Devices {
  std::vector<std::unique_ptr<SimulatedController>> simulated;  // only with --simulate
  std::unique_ptr<link::HidBackend> backend;
};

// Checks the options, starts the simulated controller when asked for and makes the backend. On
// failure, nothing is left open and the status holds one line for a person: kBadInput for options
// that cannot be used, kNotFound for a virtual directory that is not there, kIo when the simulated
// controller or the backend cannot be started.
Status OpenDevices(const DeviceOptions& options, Clock& clock, Devices& devices);

}  // namespace veltisp::app
