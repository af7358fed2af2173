// The HID link in a web page: controllers the browser lets the page use through WebHID.
//
// The browser's HID objects live on the page's thread and answer through promises and events, so
// the page's side (veltispHid in page/veltisp-page.js) opens every controller the person has
// granted as soon as it is there, and tells this backend what happens: a controller attached or
// gone, an input report, a report sent. The backend keeps what it has heard, so listing and opening
// never wait. A read waits for the page to hand over a report; a write from the worker asks the
// page's thread to send it and waits for the browser's answer within its time-out, while a write
// on the page's thread (the closing packet) is handed to the browser and not waited for.
//
// Reports cross the browser's API without their ID byte (the controller's reports are unnumbered,
// 63 bytes); to the tool they are the usual 64 bytes with report ID 0 in front.
#pragma once

#include <memory>

#include "link/hid.h"

namespace veltisp {
class Clock;
}

namespace veltisp::web {

// The devices' waits run on `clock`, which must outlive the backend and its devices.
std::unique_ptr<link::HidBackend> MakeWebHidBackend(Clock& clock);

}  // namespace veltisp::web
