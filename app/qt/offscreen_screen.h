// A screen of a chosen size and pixel density for Qt's offscreen platform, for the window tests
// and the screenshot tool. The platform's own screen is 800 x 600, smaller than the window, which
// would make every window on it fit itself to a small screen.
#pragma once

namespace veltisp::qt {

// Call before the QApplication is made. When no platform is chosen, or plain "offscreen" is,
// selects the offscreen platform with one screen of `width` x `height` device pixels at
// `logicalDpi` (96 is a scale factor of 1, 192 of 2). Any other platform is left alone. False when
// the description of the screen could not be written.
bool UseOffscreenScreen(int width, int height, int logicalDpi = 96);

}  // namespace veltisp::qt
