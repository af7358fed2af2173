/*
 * Decides once, at construction, which clock all of a command's waits are forwarded to:
 * TestTimeScale turns environment and device options into a factor, and the constructor builds a
 * real or a scaled clock from it.
 */
#include "app/cli/command_clock.h"

#include <cstdlib>
#include <string>

#include "base/trace.h"
#include "link/backends.h"

namespace veltisp::cli {

uint32_t TestTimeScale(const app::DeviceOptions& devices) {
  const char* asked = std::getenv(kTestTimeScaleEnv);
  if (asked == nullptr || *asked == '\0') return 1;
  const char* virtualDir = std::getenv(link::kVirtualDirEnv);
  const bool onlyEmulated =
      devices.simulate || !devices.virtualDir.empty() || (virtualDir != nullptr && *virtualDir != '\0');
  char* end = nullptr;
  const unsigned long factor = std::strtoul(asked, &end, 10);
  // With "10x", end stops at the x and the result is 1; a number too large for strtoul comes back
  // as its maximum and fails the upper bound.
  if (!onlyEmulated || *end != '\0' || factor < 2 || factor > 1000) return 1;
  return static_cast<uint32_t>(factor);
}

CommandClock::CommandClock(const app::DeviceOptions& devices) {
  const uint32_t factor = TestTimeScale(devices);
  if (factor == 1) {
    clock_ = std::make_unique<RealClock>();
  } else {
    TraceLine("Time runs " + std::to_string(factor) + " times faster for the emulated controllers (" +
              kTestTimeScaleEnv + ")");
    clock_ = std::make_unique<ScaledClock>(factor);
  }
}

}  // namespace veltisp::cli
