// Finding the controller among the attached HID devices, and recognising its arrival and removal
// notices.
//
// Only vendor 0x1D79 with product 0x1234 is ever opened. The search runs on the user-interface
// thread; it does not keep the controller-present flag or any window state: the caller does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "link/hid.h"

namespace veltisp::link {

struct FoundController {
  std::shared_ptr<HidDevice> device;
  std::string path;  // as enumeration gave it; the key for removal notices
};

// Opens the first controller in enumeration order that can be opened for reading and writing.
// Traces "USB found!", "Failed to access the USB device!" for each controller that cannot be
// opened (with the backend's reason when it gave one), and "Not found" when none could. Then the
// status is kPermission when a controller is there but this user may not open it (its message
// names the first such device and the fix for a person), kIo when one is there but could not be
// opened for another reason (the first one's words), or kNotFound. With `onlyPath` not empty, only the device at that path is
// looked at (veltisp-cli --device).
Result<FoundController> FindController(HidBackend& backend, std::string_view onlyPath = {});

// The attached controllers (vendor 0x1D79, product 0x1234) in enumeration order; opens nothing.
std::vector<DeviceInfo> ListControllers(HidBackend& backend);

// An arrival notice names the controller when the upper-cased name contains the backend's key.
bool IsControllerArrival(const HidBackend& backend, std::string_view interfaceName);

// A removal notice names the opened controller when the names are equal, ignoring case (and, on
// Windows, which of the two separators each uses).
bool IsSameDevicePath(std::string_view interfaceName, std::string_view storedPath);

}  // namespace veltisp::link
