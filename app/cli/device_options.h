// The device options that list, info and update share: --virtual DIR, --simulate and the
// emulator settings that go with --simulate (--fault KIND=N, --chip-id WORD), and the one place
// that turns them into a HID backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "link/hid.h"

namespace veltisp {
class Clock;
}

namespace veltisp::cli {

struct DeviceOptions {
  std::string virtualDir;           // --virtual DIR
  bool simulate = false;            // --simulate
  std::vector<std::string> faults;  // --fault KIND[=N], for the simulated controller
  std::string chipId;               // --chip-id WORD, for the simulated controller
};

// If args[i] is a device option, stores it and answers how many arguments it used (1 or 2);
// 0 when it is not one; -1 after printing a usage error.
int ParseDeviceOption(const Args& args, size_t i, DeviceOptions& options);

// A built-in emulated controller served in a private directory for as long as this lives.
class SimulatedDevices {
 public:
  virtual ~SimulatedDevices() = default;
  virtual const std::string& Dir() const = 0;
};

// Starts the simulated controller when asked for and makes the backend. False after printing a
// one-line reason.
bool OpenDevices(const DeviceOptions& options, Clock& clock, std::unique_ptr<SimulatedDevices>& simulated,
                 std::unique_ptr<link::HidBackend>& backend);

}  // namespace veltisp::cli
