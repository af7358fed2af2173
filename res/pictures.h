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

// The application icon's resource number.
inline constexpr int kIconApp = 128;

// Every picture of the catalogue, for whoever renders or embeds them all.
inline constexpr int kCatalogue[] = {
    kBmpConnected, kBmpWaiting, kBmpDarkController, kBmpUnplug, kBmpSucceeded, kBmpBackground,
    kBmpPercent,   kBmpFail,    kBmpPass,           kBmpDigit0, kBmpDigit0 + 1, kBmpDigit0 + 2,
    kBmpDigit0 + 3, kBmpDigit0 + 4, kBmpDigit0 + 5, kBmpDigit0 + 6, kBmpDigit0 + 7,
    kBmpDigit0 + 8, kBmpDigit0 + 9};

// The screen scales (percent) the pictures are also drawn for, so that a window on a screen of
// higher density shows them sharp rather than stretched.
inline constexpr int kPictureScales[] = {100, 150, 200};

// The resource number of picture `number` drawn at `percent`: the picture's own number at 100 %,
// and a thousand per extra half step above it, so the numbers never meet.
constexpr int ScaledPictureId(int number, int percent) {
  return percent <= 100 ? number : number + (percent - 100) / 50 * 1000;
}
static_assert(ScaledPictureId(kBmpPass, 150) == 1204 && ScaledPictureId(kBmpPass, 200) == 2204);

}  // namespace veltisp::res
