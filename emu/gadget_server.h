// Serves a ControllerModel as a real USB HID device: a configfs HID gadget bound to a USB device
// controller (in practice the dummy one of the dummy_hcd module, whose other side is a host
// controller on the same machine), so that usbcore, usbhid and hidraw see a controller on a USB
// cable, interrupt endpoints and all. The server is the device's side: it reads the output reports
// the host sent from the gadget's node /dev/hidgN and writes the model's answers there as input
// reports. Needs root, configfs, libcomposite and usb_f_hid; tests/vm runs it.
//
// The gadget declares the same report descriptor as UhidServer's device: a 63-byte input and output
// report without report IDs, so that on hidraw every report travels as 64 bytes with ID 0 in front,
// as with the real controller; a gadget of another size would make the tool's hidraw writes fail.
// On this side a report comes and goes as its 63 bytes, without the ID.
//
// The gadget side gets no notice when the host opens or closes the hidraw node, so a session of
// the model starts at the first output report after a plug-in and ends when the tool's closing
// packet arrives (the one sign that it has let go), at an unplug, or at exit. Unplugging writes an
// empty line to the gadget's UDC file (the host sees the device go) and plugging in writes the
// controller's name again; the gadget tree stays until the server is destroyed. Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "emu/hid_device_server.h"

namespace veltisp::emu {

struct GadgetOptions : HidDeviceOptions {
  std::string configfs = "/sys/kernel/config/usb_gadget";
  std::string udc;                      // the controller to bind to; empty: the first in udc_dir
  std::string udc_dir = "/sys/class/udc";
  std::string dev_dir = "/dev";         // where the gadget's node hidgN appears
  int node_wait_ms = 2000;              // how long the node may take to appear after binding

  // For a test on a machine without configfs, whose folders stand in for it: configfs makes a
  // gadget's attribute files itself when a folder is made, a plain folder does not, so with this
  // set the server creates the files it writes.
  bool create_attribute_files = false;
  // Opens the gadget's node (read and write, non-blocking); -1 with errno set. Empty: open(2). A
  // test hands back one end of a socket pair, which keeps report boundaries as the node does.
  std::function<int(const std::string& path)> open_node;
};

class GadgetServer : public HidDeviceServer {
 public:
  explicit GadgetServer(GadgetOptions options);
  // Unplugs the gadget and removes its configfs tree.
  ~GadgetServer() override;

  // Creates the gadget on first use, binds it to the device controller and opens its node. True
  // when it is plugged in on return; false with the reason in LastError().
  bool Plug() override;
  // Unbinds the gadget from the device controller and closes the node.
  void Unplug() override;

  // The gadget's folder in configfs, configfs/veltisp-<UDC>, once Plug() has chosen the UDC.
  const std::string& GadgetDir() const { return gadget_dir_; }

 private:
  bool CreateGadget();
  void RemoveGadget();
  bool MakeDir(const std::string& path);
  bool WriteAttribute(const std::string& path, const void* bytes, size_t size);
  bool WriteAttribute(const std::string& path, const std::string& text);
  bool FindUdc();
  bool OpenNode();
  int DeviceFd() const override { return node_fd_; }
  Step HandleDeviceEvent() override;
  bool SendInput(const uint8_t* payload) override;
  std::string DevicePath() const override { return node_path_; }

  GadgetOptions options_;
  std::string gadget_dir_;
  std::string udc_;
  std::string node_path_;
  bool created_ = false;
  int node_fd_ = -1;
};

}  // namespace veltisp::emu
