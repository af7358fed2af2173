// The numbers of the window's pictures: the artwork draws them, the driver names them on screen.
// Plain constants, so that the artwork needs nothing from the driver and the driver nothing from Qt.
#pragma once

namespace veltisp::res {

enum Bitmap : int {
  kBmpConnected = 178,      // controller and cable, no caption
  kBmpWaiting = 179,        // controller and cable with the two-line plug-in caption
  kBmpDarkController = 182, // layout picture, replaced before the window is first seen
  kBmpUnplug = 183,         // "Unplug the USB and try again."
  kBmpSucceeded = 185,      // same as 178
  kBmpBackground = 187,
  kBmpPercent = 192,
  kBmpDigit0 = 193,         // digit d is kBmpDigit0 + d
  kBmpFail = 203,
  kBmpPass = 204,
};

}  // namespace veltisp::res
