// The link's time-outs, one named constant per phase, and the one place a read's time-out is
// picked. The chip protocol adds deadlines of its own on top (a whole event wait, for instance)
// and passes what is left of them down as a limit; it never picks a link time-out itself.
#pragma once

#include <algorithm>
#include <cstdint>

namespace veltisp::link {

// A write that the device has not accepted by then has failed.
constexpr uint32_t kWriteTimeoutMs = 1000;
// A read while the update command runs: the chip may be busy erasing flash.
constexpr uint32_t kReadTimeoutUpdateMs = 20000;
// Any other read (reading the identification word for info, for instance).
constexpr uint32_t kReadTimeoutOtherMs = 5000;
// A waiting read looks at the controller-present flag and the link state at least this often.
constexpr uint32_t kReadSliceMs = 50;
// A read that has had no report for this long tells its quiet watcher (ReportTransport::SetQuietWatch),
// so that a person hears the tool is waiting long before the read gives up.
constexpr uint32_t kQuietNoticeMs = 3000;

// The time-out of one read: the phase's, or the caller's `limitMs` when that is shorter.
constexpr uint32_t ReadTimeoutMs(bool updating, uint32_t limitMs) {
  return std::min(updating ? kReadTimeoutUpdateMs : kReadTimeoutOtherMs, limitMs);
}

}  // namespace veltisp::link
