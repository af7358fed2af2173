// Device notices where the system gives none: a backend that, when its own notices cannot be had
// (inotify instances all taken, no netlink in a container, no message window), looks at the
// attached devices at a fixed interval and tells each controller that came or went as a notice.
//
// So every front end (the window, update, update --all, station) runs the same way without the
// system's notices: an arrival is seen within the interval, and an unplug is seen by the opened
// controller's own link at once (HidDevice::WatchHangUp) and by the next look. Where the system
// does give notices, it changes nothing: its notices alone arrive, never both.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "link/hid.h"

namespace veltisp::link {

// What StartNotices answers when it looks instead of hearing the system.
constexpr std::string_view kLookingNoticeSource =
    "none from the system: looking for controllers every second";

// Wraps `inner`; looks every `intervalMs` of real time when `inner` gives no notices.
std::unique_ptr<HidBackend> WithLookingNotices(std::unique_ptr<HidBackend> inner, uint32_t intervalMs = 1000);

}  // namespace veltisp::link
