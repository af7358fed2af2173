// What the two kernel-side servers of the emulated controller share: UhidServer (/dev/uhid) and
// GadgetServer (a USB HID gadget's /dev/hidgN) differ only in how the device is plugged in and how
// a report crosses to the host. This base keeps the model, the session bookkeeping, the replug timer,
// the poll loop over the caller's signalfd and the device, and the stderr lines the virtual-machine
// scenarios look for, so both servers print and behave alike. Single-threaded: it lives on the
// thread that calls Serve().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/controller_model.h"

namespace veltisp::emu {

// The options every kernel-side server takes.
struct HidDeviceOptions {
  std::string name = "veltisp emulated controller";  // hidapi's product string
  std::string serial = "EMU-0001";                    // hidapi's serial number
  uint16_t vendor_id = 0x1D79;
  uint16_t product_id = 0x1234;
  // After the unplug fault has pulled the controller out, plug it in again after this long
  // (negative: stay unplugged until Plug() or SIGUSR2).
  int replug_after_ms = -1;
  ControllerConfig controller;
  // Called for every line the model logs.
  std::function<void(const std::string&)> on_log;
  // Called when a session has ended, with the model's counts at that time.
  std::function<void(const ControllerStats&)> on_session_end;
};

// The controller's reports without their ID byte: one vendor-defined input and one output report of
// 63 bytes, so that on hidraw each travels as 64 bytes with report ID 0 in front.
constexpr uint8_t kPayloadSize = kReportSize - 1;

// The controller's report descriptor: one vendor-defined application collection with a 63-byte
// input and a 63-byte output report and no report IDs. hidraw then hands the tool 64-byte reports
// with ID 0 in front, and the kernel drops any input report that is not exactly 63 bytes long.
inline constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,    // Usage Page (vendor-defined 0xFF00)
    0x09, 0x01,          // Usage (1)
    0xA1, 0x01,          // Collection (Application)
    0x15, 0x00,          //   Logical Minimum (0)
    0x26, 0xFF, 0x00,    //   Logical Maximum (255)
    0x75, 0x08,          //   Report Size (8 bits)
    0x95, kPayloadSize,  //   Report Count (63)
    0x09, 0x01,          //   Usage (1)
    0x81, 0x02,          //   Input (Data, Variable, Absolute)
    0x95, kPayloadSize,  //   Report Count (63)
    0x09, 0x01,          //   Usage (1)
    0x91, 0x02,          //   Output (Data, Variable, Absolute)
    0xC0,                // End Collection
};

class HidDeviceServer {
 public:
  virtual ~HidDeviceServer() = default;
  HidDeviceServer(const HidDeviceServer&) = delete;
  HidDeviceServer& operator=(const HidDeviceServer&) = delete;

  // Plugs the device in; true when it is plugged in on return, false with the reason in
  // LastError().
  virtual bool Plug() = 0;
  // Pulls the device out: its hidraw node vanishes and whoever has it open gets an error. Ends the
  // session, as a pulled cable does.
  virtual void Unplug() = 0;
  bool IsPlugged() const { return plugged_; }

  // Serves until SIGINT or SIGTERM arrives on `signal_fd` (a signalfd the caller made for SIGINT,
  // SIGTERM, SIGUSR1 and SIGUSR2 with those signals blocked), or with `once` until the first
  // session ends. SIGUSR1 unplugs, SIGUSR2 plugs in again. Returns 0, or 1 when the device failed
  // (the reason in LastError()).
  int Serve(int signal_fd, bool once);

  const std::vector<uint8_t>& Flash() const { return model_.Flash(); }
  const ControllerStats& Stats() const { return model_.Stats(); }
  const std::string& LastError() const { return last_error_; }

 protected:
  explicit HidDeviceServer(const HidDeviceOptions& options);

  enum class Step { kHandled, kDrained, kFailed };
  // The descriptor the loop waits on, -1 while there is none.
  virtual int DeviceFd() const = 0;
  // Reads and handles one thing from the device: kDrained when nothing is queued, kFailed (with
  // LastError() set) when the descriptor itself failed.
  virtual Step HandleDeviceEvent() = 0;
  // Sends one input report of kPayloadSize bytes (no ID) to the host; false with errno set.
  virtual bool SendInput(const uint8_t* payload) = 0;
  // What the loop calls the device in its failure text.
  virtual std::string DevicePath() const = 0;
  // Called once when Serve() starts.
  virtual void PrepareToServe() {}

  // Hands one output report to the model (64 bytes with the ID, or kPayloadSize without, to which
  // the 0 is put back), sends its answers and acts on the unplug fault. Returns true when the
  // report carried the tool's closing packet.
  bool OnOutput(const uint8_t* data, size_t size);
  void BeginSession();
  void EndSession();
  void CancelReplug() { replug_at_.reset(); }
  // Lines carry the monotonic time, which in a guest without suspend is also its uptime, so a test
  // can tell how long after an unplug the tool gave up.
  static void Say(const std::string& line);

  bool plugged_ = false;
  bool in_session_ = false;
  std::string last_error_;

 private:
  void PassOnLog();

  HidDeviceOptions options_;
  ControllerModel model_;
  uint32_t sessions_ended_ = 0;
  uint32_t outputs_this_session_ = 0;
  uint32_t inputs_this_session_ = 0;
  size_t log_seen_ = 0;
  std::optional<std::chrono::steady_clock::time_point> replug_at_;
};

}  // namespace veltisp::emu
