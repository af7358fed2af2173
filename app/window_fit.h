// How far a window shrinks to fit a screen smaller than itself. Both windows follow this rule, so
// that the Linux and the Windows window come out at the same size on the same screen.
#pragma once

#include <algorithm>

namespace veltisp::app {

// The window is laid out in dialog units; at full size on a 96 dpi screen one unit is this many
// pixels across and down (those of the 8 pt dialog font). Both windows scale from these.
inline constexpr double kDialogUnitX = 1.5;
inline constexpr double kDialogUnitY = 1.625;

// The smallest scale, in device pixels per full-size pixel, at which the window is still drawn:
// below it the status line and the captions would be too small to read. On a screen with less
// room than that, the window stays at this scale and the screen cuts it off.
inline constexpr double kMinDeviceScale = 0.75;

// The window's scale (at most 1) for a client area of clientW x clientH pixels at full size, on a
// screen leaving roomW x roomH pixels for it once the frame is taken off, with `dpr` device pixels
// per pixel: the whole window fits, everything shrinking together, down to kMinDeviceScale.
inline double FitScale(double clientW, double clientH, double roomW, double roomH, double dpr) {
  const double fit = std::min({1.0, roomW / clientW, roomH / clientH});
  const double floor = std::min(1.0, kMinDeviceScale / std::max(dpr, 0.01));
  return std::max(fit, floor);
}

// The same in a browser's window, which the window follows below the floor too: a page that stops
// shrinking would be cut off at the right, while a person can always zoom a page in.
inline double FitScaleInPage(double clientW, double clientH, double roomW, double roomH, double dpr) {
  const double fit = std::min({1.0, roomW / clientW, roomH / clientH});
  return std::max(0.1, std::min(fit, FitScale(clientW, clientH, roomW, roomH, dpr)));
}

}  // namespace veltisp::app
