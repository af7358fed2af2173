// The only way the chip protocol reaches the controller: one 64-byte HID report at a time.
//
// The update driver implements this on top of the HID link; tests implement it with scripted
// peers. Byte 0 of every report is the report ID (0 in everything the tool sends). Each call
// waits a bounded time (the link's time-outs) and returns a Status: the kind says whether the
// controller did not answer in time, went away, or the system refused, and the message says it for
// a person ("read: no report within 20000 ms"); an implementation that cannot tell may leave the
// message empty.
#pragma once

#include <array>
#include <cstdint>

#include "base/status.h"
#include "link/report.h"

namespace veltisp::btflash {

// The link's report type (its one header without devices or backends).
using Report = link::Report;

// No limit beyond the link's own time-out.
inline constexpr uint32_t kNoReadLimit = UINT32_MAX;

class ReportPort {
 public:
  virtual ~ReportPort() = default;
  // Ok when the device accepted the report.
  virtual Status WriteReport(const Report& report) = 0;
  // Ok when a whole 64-byte report arrived; `report` then holds it. Waits no longer than the
  // link's time-out, nor longer than `limitMs`, whichever is shorter.
  virtual Status ReadReport(Report& report, uint32_t limitMs) = 0;
  Status ReadReport(Report& report) { return ReadReport(report, kNoReadLimit); }
  // False once the controller is known to be gone or the link has been closed: nothing sent
  // from now on can reach it.
  virtual bool LinkUp() const { return true; }
};

}  // namespace veltisp::btflash
