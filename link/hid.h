// The HID link's public face: attached devices, opened devices, and arrival/removal notices.
//
// Two backends implement it: hidapi + libudev for real controllers (Linux hidraw), and virtual
// controllers served over Unix sockets (the emulator, tests, demos). Everything above this header
// sees reports exactly as the HID driver carries them: 64 bytes, byte 0 the report ID. Nothing here
// knows about the chip protocol or the window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/report.h"

namespace veltisp {
class Clock;
}

namespace veltisp::link {

constexpr uint16_t kControllerVendorId = 0x1D79;
constexpr uint16_t kControllerProductId = 0x1234;

struct DeviceInfo {
  std::string path;  // what Open() takes and what removal notices name
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
};

enum class IoStatus {
  Ok,        // `bytes` moved (a read may deliver 0 or fewer than 64 bytes)
  TimedOut,  // nothing happened within the wait
  Gone,      // the device vanished or was shut down
  Failed,    // the system reported an error (`error` holds errno)
};

struct IoResult {
  IoResult(IoStatus s = IoStatus::Failed, size_t n = 0, int e = 0, std::string words = {})
      : status(s), bytes(n), error(e), detail(std::move(words)) {}

  IoStatus status = IoStatus::Failed;
  size_t bytes = 0;
  int error = 0;
  // The system's own words for the failure when it gave any beyond the code (hidapi's hid_error,
  // later FormatMessage); empty otherwise.
  std::string detail;
};

// A failure as a person reads it: the system's own words, else the text for the code, with the
// code beside them, e.g. "Input/output error (error 5)".
std::string DescribeError(const IoResult& result);

// One opened HID device. Thread-safe: Read and Write may run on one thread while Shutdown runs
// on another; the system handle is released only when the last reference is dropped, so no call
// ever reaches a closed or reused descriptor.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  virtual const std::string& Path() const = 0;
  // Sends `len` bytes as one report (byte 0 = report ID). Waits at most `timeout_ms`; a write
  // that is still in flight then is finished or dropped before the next one starts. Writes are
  // serialised.
  virtual IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) = 0;
  // Waits at most `wait_ms` for one input report and copies it into `buf` with the report ID in
  // byte 0. Blocks without spinning.
  virtual IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) = 0;
  // Ends all use of the device: wakes a waiting Read or Write, and every later call answers Gone.
  // Ends the hang-up watch too. Idempotent.
  virtual void Shutdown() = 0;
  // True once the system has said that this opened device is gone: a hang-up or error on the
  // hidraw descriptor, the socket's peer gone, the Windows handle failing, the page's disconnect.
  // For good: whatever is plugged in under the same path later is another device. Asks the system
  // at the call without waiting, with no read or write in progress and without device notices, so
  // the question "did this link stay up?" never depends on another thread having caught up. A
  // device shut down by its owner counts as gone. Any thread.
  virtual bool HungUp() = 0;
  // Calls `lost` once, on a thread of the device's own, as soon as the system says the device is
  // gone (what HungUp() answers), also when nothing is read or written and no device notice comes.
  // Never after Shutdown() has returned. A backend whose system always sends notices may leave it
  // out (the default does nothing); HungUp() is what decides an update. Call it at most once.
  virtual void WatchHangUp(std::function<void()> lost) { (void)lost; }
};

struct OpenFailure {
  int error = 0;            // errno, when the system gave one
  bool permission = false;  // the device is there but this user may not open it
  std::string message;      // one line for a person: what failed, and how to fix it when known
};

struct DeviceNotice {
  enum class Kind { Arrival, Removal };
  Kind kind = Kind::Arrival;
  std::string interfaceName;  // arrival: contains the backend's match key; removal: the path
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every HID device the backend can see, in its enumeration order.
  virtual std::vector<DeviceInfo> Enumerate() = 0;
  // Opens `path` for reading and writing; nullptr and `failure` filled when it cannot.
  virtual std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) = 0;
  // Upper-case text that an arrival notice's interface name contains when it is the controller.
  virtual std::string ArrivalMatchKey() const = 0;
  // Starts delivering notices to `sink` on a backend thread until StopNotices(). Returns a short
  // description of where notices come from (for the trace), or an empty string when none can be
  // had.
  virtual std::string StartNotices(std::function<void(const DeviceNotice&)> sink) = 0;
  virtual void StopNotices() = 0;
  // True when the devices it opens may be physical controllers (the system's HID stack: hidraw,
  // Win32); false when every one is emulated (the virtual backends). What may be written into a
  // controller depends on it, so every backend has to say.
  virtual bool ReachesRealControllers() const = 0;
};

}  // namespace veltisp::link
