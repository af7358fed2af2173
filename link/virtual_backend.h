// Names of virtual controllers: the convention that a socket's file name carries the vendor and
// product ID of the HID device it stands for ("1d79-1234-pad0").
//
// Shared by the virtual backend and the programs that serve or list virtual devices. It knows
// nothing about sockets or reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltisp::link {

// File name of a virtual device: "<vid>-<pid>-<name>", IDs as four lower-case hex digits.
std::string VirtualDeviceFileName(uint16_t vendorId, uint16_t productId, std::string_view name);

// Splits a file name made by VirtualDeviceFileName; false when `fileName` does not follow the
// convention (upper-case hex, missing or empty parts).
bool ParseVirtualDeviceFileName(std::string_view fileName, uint16_t* vendorId, uint16_t* productId,
                                std::string* name);

}  // namespace veltisp::link
