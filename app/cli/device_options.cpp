/*
 * Turns the device options into a HID backend in two stages. ParseDeviceOption takes one argument
 * at a time and stores its text unchecked; OpenDevices then rejects bad combinations, parses the
 * fault and chip words, starts the emulated controller if asked, and opens a backend on its
 * directory. A check that fails here prints its usage error before the failure is returned.
 */
#include "app/cli/device_options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/clock.h"
#include "emu/private_port.h"
#include "link/backends.h"

namespace veltisp::cli {
namespace {

// Reads a whole unsigned number of at most 32 bits: digits only (after "0x" in base 0), no
// blanks or signs, which strtoul would otherwise let through.
bool ParseWord(const std::string& text, int base, uint32_t& value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good number.
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, base);
  // Text left after the number, as in "12x", is refused. `value` is written only on success, so a
  // caller's default survives a failure.
  if (*end != '\0' || errno == ERANGE || n > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

// Parses "KIND" or "KIND=N" into the emulated controller's fault plan.
bool ApplyFault(const std::string& spec, emu::FaultPlan& plan) {
  size_t eq = spec.find('=');
  // Without '=', `eq` is npos and substr takes the whole text as the kind.
  std::string kind = spec.substr(0, eq);
  uint32_t value = 0;
  // A count must be at least 1: "drop-output=0" fails here, and so does "drop-output=" with
  // nothing after it.
  if (eq != std::string::npos && (!ParseWord(spec.substr(eq + 1), 10, value) || value == 0)) {
    return false;
  }
  // The block checks fail for the whole session or not at all; "=1" reads as "on", as the
  // emulator's own command line takes it.
  if (kind == "bad-check" && (eq == std::string::npos || value == 1)) {
    plan.bad_check = true;
    return true;
  }
  // The kinds below need a count, so a bare "drop-output" is refused. "bad-check=2" gets past this
  // line but matches no kind below.
  if (eq == std::string::npos) return false;
  if (kind == "drop-output") plan.drop_output = value;
  else if (kind == "corrupt-input") plan.corrupt_input = value;
  else if (kind == "silent-after") plan.silent_after = value;
  else if (kind == "unplug-after") plan.unplug_after = value;
  else return false;
  return true;
}

// Dir() reads through port_, so it may be called only after Start has succeeded.
class Simulated final : public SimulatedDevices {
 public:
  bool Start(const emu::ControllerConfig& config) {
    emu::VirtualControllerOptions options;
    options.name = "sim";
    options.controller = config;
    port_ = std::make_unique<emu::PrivatePort>(options);
    if (!port_->Ready()) {
      UsageError("cannot make a directory for the simulated controller");
      return false;
    }
    if (!port_->Controller().Plug()) {
      UsageError("cannot start the simulated controller: " + port_->Controller().LastError());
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
  // Checks only that a next argument exists, not what it looks like: in "--virtual --simulate",
  // the second word becomes the directory.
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
  // The combinations are checked first, so a refused command line starts no emulated controller.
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
    // Base 0 lets the prefix choose: 0x58560000 is hexadecimal, 1482031104 is the same word in
    // decimal, and a leading 0 means octal. Without the option, config.chip_id keeps its default.
    if (!options.chipId.empty() && !ParseWord(options.chipId, 0, config.chip_id)) {
      UsageError("--chip-id needs a 32-bit word, e.g. 0x58560000");
      return false;
    }
    auto sim = std::make_unique<Simulated>();
    if (!sim->Start(config)) return false;
    dir = sim->Dir();
    // The caller now owns the controller and must keep it while the backend uses its directory.
    simulated = std::move(sim);
  }
  // A directory that is not there holds no controller; saying so beats asking the user to plug
  // one in.
  const char* env = std::getenv(link::kVirtualDirEnv);
  // A directory from the options or the simulation wins over the environment variable; a variable
  // set to nothing counts as unset.
  const std::string virtualDir = !dir.empty() ? dir : env && *env ? std::string(env) : std::string();
  std::error_code ec;
  if (!virtualDir.empty() && !std::filesystem::is_directory(virtualDir, ec)) {
    UsageError("no directory " + virtualDir + " for virtual controllers" +
               (dir.empty() ? std::string(" (named by ") + link::kVirtualDirEnv + ")" : ""));
    return false;
  }
  // The backend gets `dir`, which is empty when only the environment variable names a directory.
  backend = link::MakeBackend(dir, clock);
  return backend != nullptr;
}

}  // namespace veltisp::cli
