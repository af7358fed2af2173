// Draws the Windows window's buttons and progress bar in the skin (see skin.h for why the controls
// stay the system's). Everything is composed off screen and copied in one go, so that a bar
// moving many times a second and a button changing state do not flicker.
#include "app/win32/skin.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>

namespace veltisp::win32 {
namespace {

// The Linux window's style sheet, colour for colour.
constexpr COLORREF kButtonText = RGB(0xe9, 0xeb, 0xef);
constexpr COLORREF kButtonTextDisabled = RGB(0x7d, 0x82, 0x8b);
constexpr COLORREF kButtonTop = RGB(0x3d, 0x42, 0x4a);  // the face's gradient, top to bottom
constexpr COLORREF kButtonBottom = RGB(0x27, 0x2a, 0x30);
constexpr COLORREF kButtonPressed = RGB(0x1f, 0x22, 0x27);
constexpr COLORREF kButtonEdge = RGB(0x5a, 0x60, 0x6a);
constexpr COLORREF kButtonEdgeHot = RGB(0xff, 0x80, 0x00);
constexpr COLORREF kButtonEdgeFocus = RGB(0xff, 0x9a, 0x33);
constexpr COLORREF kButtonEdgeDisabled = RGB(0x3a, 0x3e, 0x46);
constexpr COLORREF kBarEdge = RGB(0x4a, 0x4f, 0x58);
constexpr COLORREF kBarEdgeDisabled = RGB(0x33, 0x36, 0x3c);
constexpr COLORREF kBarTrough = RGB(0x0e, 0x0f, 0x11);
constexpr COLORREF kFillTop = RGB(0xff, 0xa6, 0x40);  // the fill's gradient: top, middle, bottom
constexpr COLORREF kFillMiddle = RGB(0xff, 0x80, 0x00);
constexpr COLORREF kFillBottom = RGB(0xd9, 0x64, 0x00);

constexpr wchar_t kHotProperty[] = L"veltisp.skin.hot";
constexpr UINT_PTR kButtonSubclass = 1;
constexpr UINT_PTR kBarSubclass = 2;

COLORREF Mix(COLORREF a, COLORREF b, double t) {
  auto channel = [t](int x, int y) { return static_cast<BYTE>(std::lround(x + (y - x) * t)); };
  return RGB(channel(GetRValue(a), GetRValue(b)), channel(GetGValue(a), GetGValue(b)),
             channel(GetBValue(a), GetBValue(b)));
}

void Fill(HDC dc, const RECT& r, COLORREF colour) {
  SetDCBrushColor(dc, colour);
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

// A vertical gradient over `r`, row by row, through the stops at 0, 0.5 and 1 of its height.
void Gradient(HDC dc, const RECT& r, COLORREF top, COLORREF middle, COLORREF bottom) {
  const int height = r.bottom - r.top;
  for (int y = 0; y < height; ++y) {
    const double t = height > 1 ? (y + 0.5) / height : 0.5;
    const COLORREF c = t < 0.5 ? Mix(top, middle, t * 2) : Mix(middle, bottom, t * 2 - 1);
    Fill(dc, {r.left, r.top + y, r.right, r.top + y + 1}, c);
  }
}

// The width of a 1 px line of the Linux window at `scale`, never less than a pixel.
int LineWidth(double scale) { return std::max(1, static_cast<int>(std::lround(scale))); }

// An off-screen picture of a control's size; Finish copies it to the control and frees it.
struct Canvas {
  Canvas(HDC target, int width, int height)
      : dc(CreateCompatibleDC(target)),
        bitmap(CreateCompatibleBitmap(target, width, height)),
        old(SelectObject(dc, bitmap)) {}
  void Finish(HDC target, int x, int y, int width, int height) {
    BitBlt(target, x, y, width, height, dc, 0, 0, SRCCOPY);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
};

LRESULT CALLBACK ButtonProc(HWND button, UINT message, WPARAM wp, LPARAM lp, UINT_PTR,
                            DWORD_PTR) {
  switch (message) {
    case WM_MOUSEMOVE:
      if (!GetPropW(button, kHotProperty)) {
        SetPropW(button, kHotProperty, reinterpret_cast<HANDLE>(1));
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, button, 0};
        TrackMouseEvent(&track);
        InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      RemovePropW(button, kHotProperty);
      InvalidateRect(button, nullptr, FALSE);
      break;
    case WM_NCDESTROY:
      RemovePropW(button, kHotProperty);
      RemoveWindowSubclass(button, ButtonProc, kButtonSubclass);
      break;
    default:
      break;
  }
  return DefSubclassProc(button, message, wp, lp);
}

void PaintBar(HWND bar, HDC target, double scale) {
  RECT r;
  GetClientRect(bar, &r);
  const int width = r.right, height = r.bottom;
  if (width <= 0 || height <= 0) return;
  Canvas canvas(target, width, height);
  const int line = LineWidth(scale);
  Fill(canvas.dc, r, IsWindowEnabled(bar) ? kBarEdge : kBarEdgeDisabled);
  const RECT trough{line, line, std::max(line, width - line), std::max(line, height - line)};
  Fill(canvas.dc, trough, kBarTrough);
  PBRANGE range{};
  SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  const int position = static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0));
  if (range.iHigh > range.iLow) {
    const double done =
        std::clamp(static_cast<double>(position - range.iLow) / (range.iHigh - range.iLow), 0.0,
                   1.0);
    RECT fill = trough;
    fill.right = fill.left + static_cast<LONG>(std::lround((trough.right - trough.left) * done));
    if (fill.right > fill.left) Gradient(canvas.dc, fill, kFillTop, kFillMiddle, kFillBottom);
  }
  canvas.Finish(target, 0, 0, width, height);
}

LRESULT CALLBACK BarProc(HWND bar, UINT message, WPARAM wp, LPARAM lp, UINT_PTR,
                         DWORD_PTR scalePercent) {
  const double scale = static_cast<double>(scalePercent) / 100.0;
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(bar, &ps);
      PaintBar(bar, dc, scale);
      EndPaint(bar, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      PaintBar(bar, reinterpret_cast<HDC>(wp), scale);
      return 0;
    case WM_ENABLE:
      // The edge dims with the bar; the system's control would not repaint for it.
      InvalidateRect(bar, nullptr, FALSE);
      break;
    case WM_NCDESTROY:
      RemoveWindowSubclass(bar, BarProc, kBarSubclass);
      break;
    default:
      break;
  }
  return DefSubclassProc(bar, message, wp, lp);
}

DWORD_PTR ScaleData(double scale) {
  return static_cast<DWORD_PTR>(std::max(1L, std::lround(scale * 100)));
}

}  // namespace

void DrawSkinButton(const DRAWITEMSTRUCT& item, const ButtonLook& look) {
  const RECT& r = item.rcItem;
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return;
  const bool disabled = item.itemState & ODS_DISABLED;
  const bool focused = item.itemState & ODS_FOCUS;
  const bool pressed = item.itemState & ODS_SELECTED;
  const bool hot = GetPropW(item.hwndItem, kHotProperty) != nullptr;
  Canvas canvas(item.hDC, width, height);

  // What shows outside the rounded corners is the window's background, as around the Linux
  // window's buttons.
  if (look.backdrop) {
    HDC source = CreateCompatibleDC(item.hDC);
    HGDIOBJ old = SelectObject(source, look.backdrop);
    BitBlt(canvas.dc, 0, 0, width, height, source, look.at.x, look.at.y, SRCCOPY);
    SelectObject(source, old);
    DeleteDC(source);
  }

  const int line = LineWidth(look.scale);
  const int round = std::max(2, static_cast<int>(std::lround(8 * look.scale)));  // 4 px radius
  // The face, inside the rounded outline.
  HRGN outline = CreateRoundRectRgn(0, 0, width + 1, height + 1, round, round);
  SelectClipRgn(canvas.dc, outline);
  const RECT face{0, 0, width, height};
  if (pressed)
    Fill(canvas.dc, face, kButtonPressed);
  else
    Gradient(canvas.dc, face, kButtonTop, Mix(kButtonTop, kButtonBottom, 0.5), kButtonBottom);
  SelectClipRgn(canvas.dc, nullptr);
  DeleteObject(outline);

  // The edge: the style sheet's later states win, as there: disabled over focus over the pointer.
  const COLORREF edge = disabled  ? kButtonEdgeDisabled
                        : focused ? kButtonEdgeFocus
                        : hot     ? kButtonEdgeHot
                                  : kButtonEdge;
  HPEN pen = CreatePen(PS_INSIDEFRAME, line, edge);
  HGDIOBJ oldPen = SelectObject(canvas.dc, pen);
  HGDIOBJ oldBrush = SelectObject(canvas.dc, GetStockObject(NULL_BRUSH));
  RoundRect(canvas.dc, 0, 0, width, height, round, round);
  SelectObject(canvas.dc, oldBrush);
  SelectObject(canvas.dc, oldPen);
  DeleteObject(pen);

  wchar_t caption[64] = {};
  const int length = GetWindowTextW(item.hwndItem, caption, 64);
  auto font = reinterpret_cast<HFONT>(SendMessageW(item.hwndItem, WM_GETFONT, 0, 0));
  HGDIOBJ oldFont = font ? SelectObject(canvas.dc, font) : nullptr;
  SetBkMode(canvas.dc, TRANSPARENT);
  SetTextColor(canvas.dc, disabled ? kButtonTextDisabled : kButtonText);
  RECT words = face;
  DrawTextW(canvas.dc, caption, length, &words,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE |
                ((item.itemState & ODS_NOACCEL) ? DT_HIDEPREFIX : 0));
  if (oldFont) SelectObject(canvas.dc, oldFont);

  // The system's own focus cue as well, which screen magnifiers follow; hidden where the system
  // says so (no keyboard used yet).
  if (focused && !(item.itemState & ODS_NOFOCUSRECT)) {
    const int inset = line + std::max(2, static_cast<int>(std::lround(2 * look.scale)));
    RECT cue{inset, inset, width - inset, height - inset};
    SetTextColor(canvas.dc, kButtonText);
    SetBkColor(canvas.dc, kButtonBottom);
    DrawFocusRect(canvas.dc, &cue);
  }
  canvas.Finish(item.hDC, r.left, r.top, width, height);
}

void TrackPointer(HWND button) {
  if (button) SetWindowSubclass(button, ButtonProc, kButtonSubclass, 0);
}

void SkinProgressBar(HWND bar, double scale) {
  if (!bar) return;
  // Installed again, the subclass keeps its place and takes the new scale.
  SetWindowSubclass(bar, BarProc, kBarSubclass, ScaleData(scale));
  InvalidateRect(bar, nullptr, FALSE);
}

}  // namespace veltisp::win32
