#include "app/session/devices.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/trace.h"
#include "base/utf8_path.h"
#include "emu/private_port.h"
#include "emu/settings.h"
#include "link/backends.h"

namespace veltisp::app {

SimulatedController::SimulatedController(std::shared_ptr<emu::PrivatePort> port, size_t index)
    : port_(std::move(port)), index_(index) {}

SimulatedController::~SimulatedController() = default;

const std::string& SimulatedController::Dir() const { return port_->Dir(); }

bool SimulatedController::Plug() {
  emu::VirtualController& controller = port_->Controller(index_);
  if (!controller.Plug()) {
    TraceLine("Simulated controller not plugged in: " + controller.LastError());
    return false;
  }
  TraceLine("Simulated controller plugged in: " + controller.SocketPath());
  return true;
}

void SimulatedController::Unplug() {
  port_->Controller(index_).Unplug();
  TraceLine("Simulated controller unplugged");
}

std::string SimulatedController::LastError() const { return port_->Controller(index_).LastError(); }

std::vector<uint8_t> SimulatedController::Flash() const { return port_->Controller(index_).Flash(); }

namespace {

bool StartSimulated(const DeviceOptions& options, Devices& devices, std::string& error) {
  emu::VirtualControllerOptions served;
  served.name = "sim";
  served.latency_us = options.simulatedLatencyUs;
  for (const std::string& fault : options.faults)
    if (!emu::ParseFault(fault, served.controller.faults, error)) return false;
  uint64_t chipId = 0;
  if (!options.chipId.empty()) {
    if (!emu::ParseNumber(options.chipId, 0, UINT32_MAX, chipId)) {
      error = "--chip-id needs a 32-bit word, e.g. 0x58560000";
      return false;
    }
    served.controller.chip_id = static_cast<uint32_t>(chipId);
  }
  if (options.simulatedCount == 0) {
    error = "--simulate=N needs at least one controller";
    return false;
  }
  auto port = std::make_shared<emu::PrivatePort>(served, options.simulatedCount);
  if (!port->Ready()) {
    error = "cannot make a directory for the simulated controller";
    return false;
  }
  for (size_t i = 0; i < port->Count(); ++i) {
    auto simulated = std::make_unique<SimulatedController>(port, i);
    if (options.plugSimulatedAtOpen && !simulated->Plug()) {
      error = "cannot start the simulated controller: " + simulated->LastError();
      return false;
    }
    devices.simulated.push_back(std::move(simulated));
  }
  return true;
}

}  // namespace

bool OpenDevices(const DeviceOptions& options, Clock& clock, Devices& devices, std::string& error) {
  Devices opened;
  if ((!options.faults.empty() || !options.chipId.empty()) && !options.simulate) {
    error = "--fault and --chip-id set up the simulated controller: add --simulate";
    return false;
  }
  if (options.simulate && !options.virtualDir.empty()) {
    error = "--simulate and --virtual cannot be combined";
    return false;
  }
  if (options.simulate && !StartSimulated(options, opened, error)) return false;
  const std::string dir = !opened.simulated.empty() ? opened.simulated.front()->Dir() : options.virtualDir;
  // A directory that is not there holds no controller; saying so beats asking the user to plug
  // one in.
  const char* env = std::getenv(link::kVirtualDirEnv);
  const std::string watched = !dir.empty() ? dir : env && *env ? std::string(env) : std::string();
  std::error_code ec;
  if (!watched.empty() && !std::filesystem::is_directory(PathFromUtf8(watched), ec)) {
    error = "no directory " + watched + " for virtual controllers" +
            (dir.empty() ? std::string(" (named by ") + link::kVirtualDirEnv + ")" : "");
    return false;
  }
  opened.backend = link::MakeBackend(dir, clock);
  if (!opened.backend) {
    error = "cannot open the HID backend";
    return false;
  }
  devices = std::move(opened);
  return true;
}

}  // namespace veltisp::app
