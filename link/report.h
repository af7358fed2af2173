// The one report type, from the chip protocol down to the backend: 64 bytes as the HID driver
// carries them, byte 0 the report ID (0 in everything the tool sends), then the packet area. The
// only header of link/ the chip protocol may include: it names no device, handle or backend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veltisp::link {

constexpr size_t kReportSize = 64;
using Report = std::array<uint8_t, kReportSize>;

}  // namespace veltisp::link
