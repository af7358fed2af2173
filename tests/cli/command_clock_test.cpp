// The test time scale hurries a command's waits only for emulated controllers, and only when it is
// a sane whole number; a controller on USB is always waited on in real time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/cli/command_clock.h"
#include "link/backends.h"

namespace veltisp {
namespace {

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

TEST(TestTimeScale, OnlyEmulatedControllersAreHurried) {
  app::DeviceOptions usb;
  app::DeviceOptions simulated;
  simulated.simulate = true;
  app::DeviceOptions virtualDir;
  virtualDir.virtualDir = "/tmp/controllers";
  struct Case {
    const char* scale;       // null: not set
    const char* virtualEnv;  // VELTISP_VIRTUAL_DIR
    const app::DeviceOptions* devices;
    uint32_t factor;
  };
  const Case cases[] = {
      {nullptr, nullptr, &simulated, 1},   {"10", nullptr, &simulated, 10},
      {"10", nullptr, &virtualDir, 10},    {"10", "/tmp/c", &usb, 10},
      {"10", nullptr, &usb, 1},            {"1000", nullptr, &simulated, 1000},
      {"1001", nullptr, &simulated, 1},    {"1", nullptr, &simulated, 1},
      {"0", nullptr, &simulated, 1},       {"-5", nullptr, &simulated, 1},
      {"10x", nullptr, &simulated, 1},     {"", nullptr, &simulated, 1},
      {"99999999999999999999", nullptr, &simulated, 1},
  };
  for (const Case& c : cases) {
    SetEnv(cli::kTestTimeScaleEnv, c.scale);
    SetEnv(link::kVirtualDirEnv, c.virtualEnv);
    EXPECT_EQ(cli::TestTimeScale(*c.devices), c.factor)
        << "scale " << (c.scale ? c.scale : "unset") << ", VELTISP_VIRTUAL_DIR "
        << (c.virtualEnv ? c.virtualEnv : "unset") << ", simulate " << c.devices->simulate << ", dir '"
        << c.devices->virtualDir << "'";
  }
  SetEnv(cli::kTestTimeScaleEnv, nullptr);
  SetEnv(link::kVirtualDirEnv, nullptr);
}

}  // namespace
}  // namespace veltisp
