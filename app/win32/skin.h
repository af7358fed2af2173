// The Windows window's buttons and progress bar in the skin of the Linux window: dark buttons
// with a light caption and an orange edge for the focus or the pointer, a near-black bar with an
// orange fill, in the colours of the Linux window's style sheet (app/qt/main_window.cpp).
// tests/windows/gui compares the pixels of both windows, so a colour changed on one side alone
// shows there.
//
// The way chosen keeps the system's controls and only takes their painting over: the buttons are
// BUTTON controls with BS_OWNERDRAW, drawn on WM_DRAWITEM, and the bar is the common progress
// control with its WM_PAINT replaced through a subclass. So the keyboard (Tab, Space), the dialog's
// focus handling, the buttons' names and roles and the bar's accessible value (the position it
// keeps) stay the system's own, which a window drawing look-alike controls itself would have to
// rebuild. The focus shows twice, as the Linux window's orange edge and as the system's dotted
// rectangle, which the system hides until the keyboard is used when that is the person's setting.
#pragma once

#include <windows.h>

namespace veltisp::win32 {

// How a skinned button is drawn beyond what its DRAWITEMSTRUCT says.
struct ButtonLook {
  HBITMAP backdrop = nullptr;  // the window's background, showing outside the rounded corners
  POINT at{};                  // the button's top-left corner in the backdrop
  double scale = 1.0;          // device pixels per pixel of the full-size window at 96 dpi
};

// Draws an owner-drawn button (WM_DRAWITEM, ODT_BUTTON) in the skin: its state from the item,
// the pointer over it from TrackPointer.
void DrawSkinButton(const DRAWITEMSTRUCT& item, const ButtonLook& look);

// Follows the pointer into and out of `button`, redrawing it, so that it lights up under the
// pointer as the Linux window's buttons do.
void TrackPointer(HWND button);

// Paints the progress control `bar` in the skin from now on, its lines as wide as at `scale` (as
// for the buttons); called again when the scale changes.
void SkinProgressBar(HWND bar, double scale);

}  // namespace veltisp::win32
