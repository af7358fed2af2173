// vm-probe: the guest-side eyes of the virtual-machine test. It drives the tool's own HID link
// (the hidapi + libudev backend, FindController, the notice classification) against kernel HID
// devices and prints one line per fact for the guest's scenario table to check, and it compares
// the emulator's flash with a LOD text on its own, without the tool's parser.
//
//   vm-probe notices SECONDS        connect like the window does, then print every notice with how
//                                   the link classifies it (and let go of the device when it is
//                                   removed), until SIGTERM or SECONDS pass
//   vm-probe read-gone WAIT_MS      connect, wait in one read of WAIT_MS; print how it ended and
//                                   what a write answers afterwards
//   vm-probe flash-equals LOD FLASH every word of the LOD text at its flash offset in FLASH
//   vm-probe buses                  every HID device of the controller's IDs as hidapi sees it, with
//                                   the bus it names (a controller on a cable: usb)
//
// Output goes line by line to stdout; the exit status is 0 unless the probe itself could not run.
#include <hidapi/hidapi.h>
#include <signal.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "link/backends.h"
#include "link/discovery.h"
#include "link/hid.h"

namespace {

using veltisp::RealClock;
namespace link = veltisp::link;

const char* StatusName(link::IoStatus s) {
  switch (s) {
    case link::IoStatus::Ok: return "Ok";
    case link::IoStatus::TimedOut: return "TimedOut";
    case link::IoStatus::Gone: return "Gone";
    case link::IoStatus::Failed: return "Failed";
  }
  return "?";
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Notices(int seconds) {
  // Blocked before the backend starts its notice thread, so only sigtimedwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  RealClock clock;
  std::unique_ptr<link::HidBackend> backend = link::MakeHidapiBackend(clock);
  // Connected first, like a window that is already showing the controller; the notice thread
  // only starts afterwards, so it reads a path that no longer changes.
  veltisp::Result<link::FoundController> found = link::FindController(*backend);
  const std::string connectedPath = found.ok() ? found->path : "";
  std::shared_ptr<link::HidDevice> device = found.ok() ? found->device : nullptr;
  if (found.ok()) {
    std::printf("CONNECTED %s\n", found->path.c_str());
  } else {
    std::printf("NOT-CONNECTED\n");
  }
  const std::string source = backend->StartNotices([&](const link::DeviceNotice& n) {
    if (n.kind == link::DeviceNotice::Kind::Arrival) {
      std::printf("ARRIVAL %s controller=%s\n", n.interfaceName.c_str(),
                  link::IsControllerArrival(*backend, n.interfaceName) ? "yes" : "no");
    } else {
      const bool ours = link::IsSameDevicePath(n.interfaceName, connectedPath);
      std::printf("REMOVAL %s ours=%s\n", n.interfaceName.c_str(), ours ? "yes" : "no");
      // Let go of the dead handle as the window's disconnect does: the kernel keeps the node's
      // number taken for as long as anyone holds it open.
      if (ours && device) device->Shutdown();
    }
  });
  std::printf("SOURCE %s\n", source.empty() ? "none" : source.c_str());
  const timespec bound{seconds, 0};
  sigtimedwait(&stop, nullptr, &bound);
  backend->StopNotices();
  std::printf("NOTICES-END\n");
  return source.empty() ? 1 : 0;
}

int ReadGone(uint32_t waitMs) {
  RealClock clock;
  std::unique_ptr<link::HidBackend> backend = link::MakeHidapiBackend(clock);
  veltisp::Result<link::FoundController> found = link::FindController(*backend);
  if (!found.ok()) {
    std::printf("NOT-CONNECTED\n");
    return 1;
  }
  std::printf("WAITING %s\n", found->path.c_str());
  uint8_t buf[link::kReportSize];
  const long long start = NowMs();
  link::IoResult r = found->device->Read(buf, sizeof buf, waitMs);
  std::printf("READ %s after %lld ms errno=%d\n", StatusName(r.status), NowMs() - start, r.error);
  uint8_t report[link::kReportSize] = {};
  r = found->device->Write(report, sizeof report, 1000);
  std::printf("WRITE %s errno=%d\n", StatusName(r.status), r.error);
  return 0;
}

// Reads the LOD text the simple way: '#' lines are header, "@XXXXXXXX" sets the bus address,
// every other non-empty line is one 32-bit word stored little-endian at (address & 0xFFFFFF).
int FlashEquals(const char* lodPath, const char* flashPath) {
  std::ifstream lod(lodPath);
  std::ifstream flashFile(flashPath, std::ios::binary);
  if (!lod || !flashFile) {
    std::printf("FLASH-CHECK cannot read %s or %s\n", lodPath, flashPath);
    return 1;
  }
  const std::vector<uint8_t> flash((std::istreambuf_iterator<char>(flashFile)),
                                   std::istreambuf_iterator<char>());
  std::string line;
  uint32_t address = 0;
  size_t words = 0, wrong = 0;
  while (std::getline(lod, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      address = static_cast<uint32_t>(std::strtoul(line.c_str() + 1, nullptr, 16));
      continue;
    }
    const uint32_t word = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 16));
    const uint32_t offset = address & 0xFFFFFF;
    uint32_t held = 0;
    if (offset + 4 <= flash.size()) {
      for (int i = 3; i >= 0; --i) held = held << 8 | flash[offset + i];
    }
    if (offset + 4 > flash.size() || held != word) {
      if (wrong++ < 3) {
        std::printf("FLASH-DIFF address 0x%08" PRIX32 " offset 0x%06" PRIX32 ": image %08" PRIX32
                    ", flash %08" PRIX32 "\n", address, offset, word, held);
      }
    }
    ++words;
    address += 4;
  }
  std::printf("FLASH %s: %zu words compared, %zu differ, flash %zu bytes\n",
              words > 0 && wrong == 0 ? "EQUAL" : "DIFFERENT", words, wrong, flash.size());
  return 0;
}

const char* BusName(hid_bus_type bus) {
  switch (bus) {
    case HID_API_BUS_USB: return "usb";
    case HID_API_BUS_BLUETOOTH: return "bluetooth";
    case HID_API_BUS_I2C: return "i2c";
    case HID_API_BUS_SPI: return "spi";
    default: return "unknown";
  }
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

// hidapi's own enumeration, bypassing the tool's link, so that what the bus is called comes from
// the library the tool stands on and not from the tool.
int Buses() {
  if (hid_init() != 0) return 1;
  hid_device_info* list = hid_enumerate(link::kControllerVendorId, link::kControllerProductId);
  for (hid_device_info* d = list; d; d = d->next)
    std::printf("DEVICE %s bus=%s manufacturer=%s product=%s serial=%s\n", d->path,
                BusName(d->bus_type), Narrow(d->manufacturer_string).c_str(),
                Narrow(d->product_string).c_str(), Narrow(d->serial_number).c_str());
  hid_free_enumeration(list);
  hid_exit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "notices" && argc == 3) return Notices(std::atoi(argv[2]));
  if (command == "read-gone" && argc == 3) return ReadGone(std::strtoul(argv[2], nullptr, 10));
  if (command == "flash-equals" && argc == 4) return FlashEquals(argv[2], argv[3]);
  if (command == "buses" && argc == 2) return Buses();
  std::fprintf(stderr, "usage: vm-probe notices SECONDS | read-gone WAIT_MS | flash-equals LOD FLASH"
                       " | buses\n");
  return 2;
}
