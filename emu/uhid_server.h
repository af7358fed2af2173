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

#include <cstdint>
#include <string>

#include "emu/hid_device_server.h"

namespace veltisp::emu {

struct UhidOptions : HidDeviceOptions {
  std::string uhid_path = "/dev/uhid";
};

class UhidServer : public HidDeviceServer {
 public:
  explicit UhidServer(UhidOptions options);
  // Destroys the device if it is plugged in.
  ~UhidServer() override;

  // Creates the kernel device (opening /dev/uhid on first use). True when it is plugged in on
  // return; false with the reason in LastError().
  bool Plug() override;
  // Destroys the kernel device: its hidraw node vanishes and whoever has it open gets EIO/ENODEV.
  void Unplug() override;

 private:
  bool SendEvent(const void* event);
  int DeviceFd() const override { return uhid_fd_; }
  Step HandleDeviceEvent() override;
  bool SendInput(const uint8_t* payload) override;
  std::string DevicePath() const override { return options_.uhid_path; }
  // Asks for real-time priority (see the definition for why).
  void PrepareToServe() override;

  UhidOptions options_;
  int uhid_fd_ = -1;
};

}  // namespace veltisp::emu
