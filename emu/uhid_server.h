// Serves a ControllerModel as a kernel HID device through /dev/uhid, so that the tool's real
// hidapi + libudev link (hidraw nodes, kernel uevents, the kernel's own error codes when a device
// vanishes) can be exercised without hardware. Needs the uhid module and the right to open
// /dev/uhid, which in practice means a virtual machine run as root (tests/vm).
//
// The device is a USB HID device with one vendor-defined input and one output report of 63 bytes
// and no report IDs, which is what the controller presents: on hidraw every report travels as 64
// bytes with report ID 0 in front. The first open of the hidraw node starts a session of the model
// and the last close ends it; unplugging (UHID_DESTROY) and plugging in again (UHID_CREATE2) keep
// the model, as pulling the cable keeps the chip's flash. The server holds no protocol logic: it
// hands the model every output report and sends back what the model answers. Single-threaded: it
// lives on the thread that calls Serve().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/controller_model.h"

namespace veltisp::emu {

struct UhidOptions {
  std::string name = "veltisp emulated controller";  // HID_NAME, hidapi's product string
  std::string serial = "EMU-0001";                    // HID_UNIQ, hidapi's serial number
  uint16_t vendor_id = 0x1D79;
  uint16_t product_id = 0x1234;
  // After the unplug fault has pulled the controller out, plug it in again after this long
  // (negative: stay unplugged until Plug() or SIGUSR2).
  int replug_after_ms = -1;
  ControllerConfig controller;
  // Called for every line the model logs.
  std::function<void(const std::string&)> on_log;
  // Called when a session has ended (the tool closed the node, or the device was unplugged),
  // with the model's counts at that time.
  std::function<void(const ControllerStats&)> on_session_end;
  std::string uhid_path = "/dev/uhid";
};

class UhidServer {
 public:
  explicit UhidServer(UhidOptions options);
  // Destroys the device if it is plugged in.
  ~UhidServer();
  UhidServer(const UhidServer&) = delete;
  UhidServer& operator=(const UhidServer&) = delete;

  // Creates the kernel device (opening /dev/uhid on first use). True when it is plugged in on
  // return; false with the reason in LastError().
  bool Plug();
  // Destroys the kernel device: its hidraw node vanishes and whoever has it open gets EIO/ENODEV.
  void Unplug();
  bool IsPlugged() const { return plugged_; }

  // Serves until SIGINT or SIGTERM arrives on `signal_fd` (a signalfd the caller made for SIGINT,
  // SIGTERM, SIGUSR1 and SIGUSR2 with those signals blocked), or with `once` until the first
  // session ends. SIGUSR1 unplugs, SIGUSR2 plugs in again. Returns 0, or 1 when /dev/uhid failed.
  int Serve(int signal_fd, bool once);

  const std::vector<uint8_t>& Flash() const { return model_.Flash(); }
  const ControllerStats& Stats() const { return model_.Stats(); }
  const std::string& LastError() const { return last_error_; }

 private:
  bool SendEvent(const void* event);
  enum class Step { kHandled, kDrained, kFailed };
  Step HandleUhidEvent();
  void OnOutput(const uint8_t* data, size_t size);
  void BeginSession();
  void EndSession();
  void PassOnLog();
  void Say(const std::string& line) const;

  UhidOptions options_;
  ControllerModel model_;
  int uhid_fd_ = -1;
  bool plugged_ = false;
  bool in_session_ = false;
  uint32_t sessions_ended_ = 0;
  uint32_t outputs_this_session_ = 0;
  uint32_t inputs_this_session_ = 0;
  size_t log_seen_ = 0;
  std::optional<std::chrono::steady_clock::time_point> replug_at_;
  std::string last_error_;
};

}  // namespace veltisp::emu
