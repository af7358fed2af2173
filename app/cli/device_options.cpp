#include "app/cli/device_options.h"

#include <cstdio>

#include "base/clock.h"
#include "emu/private_port.h"
#include "link/backends.h"

namespace veltisp::cli {
namespace {

// Parses "KIND" or "KIND=N" into the emulated controller's fault plan.
bool ApplyFault(const std::string& spec, emu::FaultPlan& plan) {
  size_t eq = spec.find('=');
  std::string kind = spec.substr(0, eq);
  unsigned long n = 0;
  if (eq != std::string::npos) {
    char* end = nullptr;
    n = std::strtoul(spec.c_str() + eq + 1, &end, 10);
    if (end == spec.c_str() + eq + 1 || *end != '\0' || n == 0 || n > 0xFFFFFFFFul) return false;
  }
  const uint32_t value = static_cast<uint32_t>(n);
  if (kind == "bad-check" && eq == std::string::npos) {
    plan.bad_check = true;
    return true;
  }
  if (eq == std::string::npos) return false;
  if (kind == "drop-output") plan.drop_output = value;
  else if (kind == "corrupt-input") plan.corrupt_input = value;
  else if (kind == "silent-after") plan.silent_after = value;
  else if (kind == "unplug-after") plan.unplug_after = value;
  else return false;
  return true;
}

class Simulated final : public SimulatedDevices {
 public:
  bool Start(const emu::ControllerConfig& config) {
    emu::VirtualControllerOptions options;
    options.name = "sim";
    options.controller = config;
    port_ = std::make_unique<emu::PrivatePort>(options);
    if (!port_->Ready()) {
      std::fprintf(stderr, "veltisp-cli: cannot make a directory for the simulated controller\n");
      return false;
    }
    if (!port_->Controller().Plug()) {
      std::fprintf(stderr, "veltisp-cli: cannot start the simulated controller: %s\n",
                   port_->Controller().LastError().c_str());
      return false;
    }
    return true;
  }
  const std::string& Dir() const override { return port_->Dir(); }

 private:
  std::unique_ptr<emu::PrivatePort> port_;
};

}  // namespace

int ParseDeviceOption(const Args& args, size_t i, DeviceOptions& options) {
  const std::string& a = args[i];
  auto needs = [&](const char* what) {
    if (i + 1 < args.size()) return true;
    UsageError(a + " needs " + what);
    return false;
  };
  if (a == "--simulate") {
    options.simulate = true;
    return 1;
  }
  if (a == "--virtual") {
    if (!needs("a directory")) return -1;
    options.virtualDir = args[i + 1];
    return 2;
  }
  if (a == "--fault") {
    if (!needs("KIND[=N]")) return -1;
    options.faults.push_back(args[i + 1]);
    return 2;
  }
  if (a == "--chip-id") {
    if (!needs("a 32-bit word")) return -1;
    options.chipId = args[i + 1];
    return 2;
  }
  return 0;
}

bool OpenDevices(const DeviceOptions& options, Clock& clock, std::unique_ptr<SimulatedDevices>& simulated,
                 std::unique_ptr<link::HidBackend>& backend) {
  if ((!options.faults.empty() || !options.chipId.empty()) && !options.simulate) {
    UsageError("--fault and --chip-id set up the simulated controller: add --simulate");
    return false;
  }
  if (options.simulate && !options.virtualDir.empty()) {
    UsageError("--simulate and --virtual cannot be combined");
    return false;
  }
  std::string dir = options.virtualDir;
  if (options.simulate) {
    emu::ControllerConfig config;
    for (const std::string& f : options.faults) {
      if (!ApplyFault(f, config.faults)) {
        UsageError("unknown fault '" + f +
                   "' (drop-output=N, corrupt-input=N, silent-after=N, unplug-after=N, bad-check)");
        return false;
      }
    }
    if (!options.chipId.empty()) {
      char* end = nullptr;
      unsigned long id = std::strtoul(options.chipId.c_str(), &end, 0);
      if (end == options.chipId.c_str() || *end != '\0' || id > 0xFFFFFFFFul) {
        UsageError("--chip-id needs a 32-bit word, e.g. 0x58560000");
        return false;
      }
      config.chip_id = static_cast<uint32_t>(id);
    }
    auto sim = std::make_unique<Simulated>();
    if (!sim->Start(config)) return false;
    dir = sim->Dir();
    simulated = std::move(sim);
  }
  backend = link::MakeBackend(dir, clock);
  return backend != nullptr;
}

}  // namespace veltisp::cli
