/*
 * Turns the device options into a `Devices` value: the simulated controllers, if asked for, and
 * one HID backend. OpenDevices rejects clashing options first, then lets StartSimulated fill a
 * local `Devices`, since the directory the simulated controllers are served in decides which one
 * the backend is opened on. The caller's value changes only at the very end. Every
 * SimulatedController shares one port and reaches its own controller through an index, so the port
 * lives as long as any of them.
 */
#include "app/session/devices.h"
#include "app/session/in_process_controller.h"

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

Status SimulatedController::Plug() {
  emu::VirtualController& controller = port_->Controller(index_);
  if (!controller.Plug()) {
    const std::string why = controller.LastError();
    TraceLine("Simulated controller not plugged in: " + why);
    return {ErrorKind::kIo, why};
  }
  TraceLine("Simulated controller plugged in: " + controller.SocketPath());
  return Status::Ok();
}

void SimulatedController::Unplug() {
  port_->Controller(index_).Unplug();
  TraceLine("Simulated controller unplugged");
}

std::vector<uint8_t> SimulatedController::Flash() const { return port_->Controller(index_).Flash(); }

namespace {

// Fills `devices.simulated`. An error midway leaves the controllers made so far in it, so the
// caller must pass a value it throws away on failure.
Status StartSimulated(const DeviceOptions& options, Devices& devices) {
  emu::VirtualControllerOptions served;
  served.name = "sim";
  served.latency_us = options.simulatedLatencyUs;
  Result<emu::ControllerConfig> config = SimulatedControllerConfig(options);
  if (!config.ok()) return config.status();
  // The configuration is parsed before the count is checked: with a bad --fault and a count of 0,
  // the fault is what gets reported.
  served.controller = std::move(config.value());
  if (options.simulatedCount == 0) {
    return {ErrorKind::kBadInput, "--simulate=N needs at least one controller"};
  }
  // Each simulated controller holds its own flash (1 MiB) and a server: a number typed with one
  // digit too many would take the machine's memory before anything happened.
  if (options.simulatedCount > kMaxSimulatedControllers) {
    return {ErrorKind::kBadInput, "--simulate=N takes at most " + std::to_string(kMaxSimulatedControllers) +
                                      " controllers, not " + std::to_string(options.simulatedCount)};
  }
  auto port = std::make_shared<emu::PrivatePort>(served, options.simulatedCount);
  if (!port->Ready()) {
    return {ErrorKind::kIo, "cannot make a directory for the simulated controller"};
  }
  for (size_t i = 0; i < port->Count(); ++i) {
    auto simulated = std::make_unique<SimulatedController>(port, i);
    if (options.plugSimulatedAtOpen) {
      if (Status plugged = simulated->Plug(); !plugged.ok()) {
        return std::move(plugged).WithContext("cannot start the simulated controller");
      }
    }
    devices.simulated.push_back(std::move(simulated));
  }
  return Status::Ok();
}

}  // namespace

Status OpenDevices(const DeviceOptions& options, Clock& clock, Devices& devices) {
  Devices opened;
  if ((!options.faults.empty() || !options.chipId.empty()) && !options.simulate) {
    return {ErrorKind::kBadInput,
            "--fault and --chip-id set up the simulated controller: add --simulate"};
  }
  if (options.simulate && !options.virtualDir.empty()) {
    return {ErrorKind::kBadInput, "--simulate and --virtual cannot be combined"};
  }
  if (options.simulate) {
    if (Status started = StartSimulated(options, opened); !started.ok()) return started;
  }
  // Any of the simulated controllers would do here, as they all answer with the one port's
  // directory.
  const std::string dir = !opened.simulated.empty() ? opened.simulated.front()->Dir() : options.virtualDir;
  // A directory that is not there holds no controller; saying so beats asking the user to plug
  // one in.
  const char* env = std::getenv(link::kVirtualDirEnv);
  // An explicit directory wins over the environment, and a variable set to nothing counts as
  // unset. `watched` stays empty when neither names one, which skips the check below.
  const std::string watched = !dir.empty() ? dir : env && *env ? std::string(env) : std::string();
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined gives false instead of throwing, so it too
  // ends as kNotFound.
  if (!watched.empty() && !std::filesystem::is_directory(PathFromUtf8(watched), ec)) {
    return {ErrorKind::kNotFound,
            "no directory " + watched + " for virtual controllers" +
                (dir.empty() ? std::string(" (named by ") + link::kVirtualDirEnv + ")" : "")};
  }
  // Takes `dir`, not `watched`: a directory named by the environment is checked above but not
  // handed over here.
  opened.backend = link::MakeBackend(dir, clock);
  if (!opened.backend) return {ErrorKind::kIo, "cannot open the HID backend"};
  devices = std::move(opened);
  return Status::Ok();
}

}  // namespace veltisp::app
