// The only way the chip protocol reaches the controller: one 64-byte HID report at a time.
//
// The update driver implements this on top of the HID link; tests implement it with scripted
// peers. Byte 0 of every report is the report ID (0 in everything the tool sends). Each call
// waits a bounded time (the link's time-outs) and answers only true or false; why a call failed
// is the implementation's to trace.
#pragma once

#include <array>
#include <cstdint>

namespace veltisp::btflash {

using Report = std::array<uint8_t, 64>;

class ReportPort {
 public:
  virtual ~ReportPort() = default;
  // True when the device accepted the report.
  virtual bool WriteReport(const Report& report) = 0;
  // True when a whole 64-byte report arrived; `report` then holds it.
  virtual bool ReadReport(Report& report) = 0;
};

}  // namespace veltisp::btflash
