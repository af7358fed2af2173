// The Win32 face: its controls made as the shell lays them out, the skin, fitting the screen and
// its density, the pictures and their names, and the shell's primitives carried out with Win32.
#include "app/win32/main_window.h"

#include <commctrl.h>
// The accessibility GUIDs are defined here: the import library holds them only as code addresses.
#include <initguid.h>
#include <oleacc.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/win32/resource.h"
#include "app/win32/single_window.h"
#include "app/win32/skin.h"
#include "app/window_fit.h"
#include "app/window_model.h"
#include "base/trace.h"
#include "base/win32_text.h"
#include "res/picture_text.h"
#include "res/pictures.h"

namespace veltisp::win32 {

using namespace app;

namespace {

// Wakes the window's thread to run the queued changes.
constexpr UINT kDrainMessage = WM_APP + 1;

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The pictures are drawn for 100, 150 and 200 %. A window drawn at another scale (a screen in
// between, or a window shrunk to fit its screen) takes the nearest set above and shrinks it, which
// keeps the pictures sharper than stretching a smaller set up would.
int PictureSetFor(double percent) {
  for (int set : res::kPictureScales)
    if (percent <= set + 0.5) return set;
  return res::kPictureScales[std::size(res::kPictureScales) - 1];
}

bool IsPictureControl(int id) {
  const ControlPlacement* placement = FindPlacement(id);
  return placement && placement->kind == ControlKind::kPicture;
}

// A control of the window model's layout as a child window: the class and the styles its kind
// has in a dialog. Made at no size; ApplyScale lays it out.
HWND MakeChild(HWND dialog, HINSTANCE instance, const ControlPlacement& placement) {
  const wchar_t* windowClass = L"Static";
  DWORD style = WS_CHILD | (placement.shown ? WS_VISIBLE : 0);
  switch (placement.kind) {
    case ControlKind::kPicture:
      // Drawn by the window; the text names the picture for assistive technology.
      style |= SS_OWNERDRAW | SS_NOPREFIX;
      break;
    case ControlKind::kButton:
      // Drawn in the skin by the window (skin.h), a button to the system all the same.
      windowClass = L"Button";
      style |= BS_OWNERDRAW | WS_TABSTOP;
      break;
    case ControlKind::kProgress:
      // No border of the system's: the skin draws the bar's edge.
      windowClass = PROGRESS_CLASSW;
      break;
    case ControlKind::kText:
      // SS_NOTIFY, so that the line's tooltip sees the pointer.
      style |= SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX | SS_NOTIFY | WS_GROUP;
      break;
  }
  const std::wstring words =
      placement.kind == ControlKind::kProgress ? std::wstring() : Wide(placement.words);
  return CreateWindowExW(0, windowClass, words.c_str(), style, 0, 0, 0, 0, dialog,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(placement.id)), instance,
                         nullptr);
}

WindowKey KeyOf(WPARAM key) {
  switch (key) {
    case VK_RETURN:
      return WindowKey::kEnter;
    case VK_ESCAPE:
      return WindowKey::kEscape;
    case VK_F1:
      return WindowKey::kF1;
    case VK_F5:
      return WindowKey::kF5;
    case VK_F6:
      return WindowKey::kF6;
    case 'M':
      return (GetKeyState(VK_CONTROL) & 0x8000) ? WindowKey::kCtrlM : WindowKey::kOther;
    default:
      return WindowKey::kOther;
  }
}

// The dialog manager of newer systems scales a dialog's controls and fonts by itself when the
// window moves to a screen of another density; this window lays itself out, so it turns that off.
// Looked up by name: older systems and Wine do not have it.
void LayOutOnDpiChangeOurselves(HWND dialog) {
  using Setter = BOOL(WINAPI*)(HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS);
  HMODULE user = GetModuleHandleW(L"user32.dll");
  FARPROC found = user ? GetProcAddress(user, "SetDialogDpiChangeBehavior") : nullptr;
  if (!found) return;
  auto set = reinterpret_cast<Setter>(reinterpret_cast<void (*)()>(found));
  set(dialog, DDC_DISABLE_ALL, DDC_DISABLE_ALL);
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance) : m_instance(instance) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES |
                                                      ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  // Names for the pictures, which carry no text of their own, where the system takes them.
  m_comStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IAccPropServices, reinterpret_cast<void**>(&m_accessibility))))
    m_accessibility = nullptr;
  m_hwnd = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_VELTISP), nullptr, DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

MainWindow::~MainWindow() {
  m_shell.reset();
  if (m_accessibility) {
    const MSAAPROPID all[] = {PROPID_ACC_NAME, PROPID_ACC_ROLE, PROPID_ACC_DESCRIPTION};
    for (HWND control : m_annotated)
      m_accessibility->ClearHwndProps(control, OBJID_CLIENT, CHILDID_SELF, all, 3);
    m_accessibility->Release();
  }
  if (m_hwnd) DestroyWindow(m_hwnd);
  if (m_comStarted) CoUninitialize();
  for (auto& [number, bitmap] : m_bitmaps) DeleteObject(bitmap);
  if (m_backdrop) DeleteObject(m_backdrop);
  if (m_dialogFont) DeleteObject(m_dialogFont);
  if (m_statusFont) DeleteObject(m_statusFont);
  if (m_iconBig) DestroyIcon(m_iconBig);
  if (m_iconSmall) DestroyIcon(m_iconSmall);
}

// ---- the dialog ----

INT_PTR CALLBACK MainWindow::DialogProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(hwnd, DWLP_USER, lp);
    auto* self = reinterpret_cast<MainWindow*>(lp);
    self->m_hwnd = hwnd;
    self->OnInit();
    return TRUE;
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  return self ? self->OnMessage(message, wp, lp) : FALSE;
}

void MainWindow::OnInit() {
  m_iconBig = static_cast<HICON>(LoadImageW(m_instance, MAKEINTRESOURCEW(res::kIconApp),
                                            IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), 0));
  m_iconSmall = static_cast<HICON>(LoadImageW(m_instance, MAKEINTRESOURCEW(res::kIconApp),
                                              IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), 0));
  SendMessageW(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_iconBig));
  SendMessageW(m_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_iconSmall));

  m_tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hwnd,
                              nullptr, m_instance, nullptr);
  if (m_tooltip) SendMessageW(m_tooltip, TTM_SETMAXTIPWIDTH, 0, 400);

  SetWindowTextW(m_hwnd, Wide(kWindowTitle).c_str());
  CaptureTemplate();
  // The shell makes the controls, through MakeControl, in its layout's order (the tab order), and
  // gives them their first pictures.
  m_clientUnits = {kClientUnitsX, kClientUnitsY};
  m_shell = std::make_unique<WindowShell>(*this);
  LayOutOnDpiChangeOurselves(m_hwnd);

  // Made at full size for the screen's density; smaller when the screen has less room than that.
  const UINT dpi = m_templateDpi;
  ApplyScale(dpi, FitFor(MonitorFromWindow(m_hwnd, MONITOR_DEFAULTTONEAREST), dpi));
  PlaceOnScreen(true);
  if (m_fit < 1.0) {
    RECT client;
    GetClientRect(m_hwnd, &client);
    TraceLine("window: shrunk to " + std::to_string(std::lround(m_fit * 100)) +
              " % to fit the screen, " + std::to_string(client.right) + " x " +
              std::to_string(client.bottom) + " pixels inside");
  }
  SendDlgItemMessageW(m_hwnd, kIdcProgress, PBM_SETRANGE32, kProgressLow, kProgressHigh);
}

void MainWindow::MakeControl(const ControlPlacement& placement) {
  HWND control = MakeChild(m_hwnd, m_instance, placement);
  m_layoutUnits[placement.id] = {placement.x, placement.y, placement.w, placement.h};
  if (placement.kind == ControlKind::kButton) TrackPointer(control);
  if (placement.kind == ControlKind::kProgress) {
    // Its words are its name for assistive technology.
    const std::wstring name = Wide(placement.words);
    SetWindowTextW(control, name.c_str());
    Annotate(control, PROPID_ACC_NAME, name);
  }
  if (placement.kind != ControlKind::kPicture || !m_accessibility) return;
  VARIANT role;
  VariantInit(&role);
  role.vt = VT_I4;
  role.lVal = ROLE_SYSTEM_GRAPHIC;
  if (SUCCEEDED(m_accessibility->SetHwndProp(control, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_ROLE, role)))
    m_annotated.insert(control);
}

void MainWindow::CaptureTemplate() {
  m_templateDpi = GetDpiForWindow(m_hwnd);
  if (m_templateDpi == 0) m_templateDpi = 96;
  auto font = reinterpret_cast<HFONT>(SendMessageW(m_hwnd, WM_GETFONT, 0, 0));
  if (!font || !GetObjectW(font, sizeof(m_templateFont), &m_templateFont)) m_templateFont = {};
}

double MainWindow::FitFor(HMONITOR monitor, UINT dpi) const {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return 1.0;
  // The frame as the window has it now, at the density it is being fitted for.
  RECT outer, inner;
  GetWindowRect(m_hwnd, &outer);
  GetClientRect(m_hwnd, &inner);
  const LONG frameX = (outer.right - outer.left) - inner.right;
  const LONG frameY = (outer.bottom - outer.top) - inner.bottom;
  const double density = dpi / 96.0;
  const RECT& work = info.rcWork;
  return app::FitScale(m_clientUnits.cx * app::kDialogUnitX * density,
                       m_clientUnits.cy * app::kDialogUnitY * density,
                       (work.right - work.left) - frameX, (work.bottom - work.top) - frameY,
                       density);
}

void MainWindow::ApplyScale(UINT dpi, double fit) {
  m_dpi = dpi ? dpi : 96;
  m_fit = fit;
  // The layout at exactly the screen's density times the fit, as the Linux window lays out: the
  // dialog font's own units round differently at each density, which would cut the pictures, drawn
  // at exactly that scale, off at their controls' edges.
  const double sx = app::kDialogUnitX * m_dpi / 96.0 * m_fit;
  const double sy = app::kDialogUnitY * m_dpi / 96.0 * m_fit;
  auto px = [](LONG units, double scale) { return static_cast<int>(std::lround(units * scale)); };
  for (auto& [id, u] : m_layoutUnits)
    SetWindowPos(GetDlgItem(m_hwnd, id), nullptr, px(u.x, sx), px(u.y, sy), px(u.w, sx),
                 px(u.h, sy), SWP_NOZORDER | SWP_NOACTIVATE);
  RECT outer, inner;
  GetWindowRect(m_hwnd, &outer);
  GetClientRect(m_hwnd, &inner);
  SetWindowPos(m_hwnd, nullptr, 0, 0,
               px(m_clientUnits.cx, sx) + (outer.right - outer.left) - inner.right,
               px(m_clientUnits.cy, sy) + (outer.bottom - outer.top) - inner.bottom,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  const int set = PictureSetFor(m_dpi * m_fit * 100.0 / 96.0);
  if (set != m_scalePercent || m_bitmaps.empty()) {
    for (auto& [number, bitmap] : m_bitmaps) DeleteObject(bitmap);
    m_bitmaps.clear();
    m_scalePercent = set;
  }

  // The buttons and the other words in the dialog's own font, scaled with the rest.
  const double k = static_cast<double>(m_dpi) / m_templateDpi * m_fit;
  HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageW(m_hwnd, WM_GETFONT, 0, 0));
  HFONT scaled = nullptr;
  if (std::fabs(k - 1.0) > 1e-9 && m_templateFont.lfHeight != 0) {
    LOGFONTW font = m_templateFont;
    font.lfHeight = static_cast<LONG>(std::lround(font.lfHeight * k));
    font.lfWidth = 0;
    scaled = CreateFontIndirectW(&font);
  }
  for (auto& [id, u] : m_layoutUnits)
    if (id != kIdcStatusText && !IsPictureControl(id))
      SendDlgItemMessageW(m_hwnd, id, WM_SETFONT,
                          reinterpret_cast<WPARAM>(scaled ? scaled : dialogFont), TRUE);
  if (m_dialogFont) DeleteObject(m_dialogFont);
  m_dialogFont = scaled;

  // The status line's font (app/window_model.h), its cell at full size on a 96 dpi screen: a
  // positive height asks for the cell.
  HFONT status = CreateFontW(std::max(1, static_cast<int>(std::lround(kStatusFontCellPx * m_dpi / 96.0 * m_fit))),
                             0, 0, 0, kStatusFontWeight, FALSE, FALSE, FALSE, ANSI_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_SWISS, Wide(kStatusFontFace).c_str());
  SendDlgItemMessageW(m_hwnd, kIdcStatusText, WM_SETFONT, reinterpret_cast<WPARAM>(status), TRUE);
  if (m_statusFont) DeleteObject(m_statusFont);
  m_statusFont = status;

  SkinProgressBar(GetDlgItem(m_hwnd, kIdcProgress), SkinScale());
  MakeBackdrop();
  RedrawWindow(m_hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void MainWindow::PlaceOnScreen(bool centre) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(MonitorFromWindow(m_hwnd, MONITOR_DEFAULTTONEAREST), &info)) return;
  const RECT& work = info.rcWork;
  RECT w;
  GetWindowRect(m_hwnd, &w);
  const LONG width = w.right - w.left, height = w.bottom - w.top;
  LONG x = centre ? work.left + (work.right - work.left - width) / 2 : w.left;
  LONG y = centre ? work.top + (work.bottom - work.top - height) / 2 : w.top;
  // Within the work area; where the window is larger still, its title bar stays on the screen.
  x = std::max(work.left, std::min(x, work.right - width));
  y = std::max(work.top, std::min(y, work.bottom - height));
  SetWindowPos(m_hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The background picture drawn once at the client size, for WM_PAINT and for the picture controls,
// which show it around their pictures.
void MainWindow::MakeBackdrop() {
  if (m_backdrop) DeleteObject(m_backdrop);
  m_backdrop = nullptr;
  HBITMAP background = Picture(kBmpBackground);
  RECT client;
  GetClientRect(m_hwnd, &client);
  if (!background || client.right <= 0 || client.bottom <= 0) return;
  BITMAP info{};
  GetObjectW(background, sizeof(info), &info);
  HDC screen = GetDC(m_hwnd);
  m_backdrop = CreateCompatibleBitmap(screen, client.right, client.bottom);
  HDC source = CreateCompatibleDC(screen);
  HDC target = CreateCompatibleDC(screen);
  HGDIOBJ oldSource = SelectObject(source, background);
  HGDIOBJ oldTarget = SelectObject(target, m_backdrop);
  // Stretched to the client width and kBackgroundOverhangPx (at full size on a 96 dpi screen)
  // more than the client height.
  SetStretchBltMode(target, HALFTONE);
  SetBrushOrgEx(target, 0, 0, nullptr);
  StretchBlt(target, 0, 0, client.right,
             client.bottom + static_cast<int>(std::lround(kBackgroundOverhangPx * m_dpi / 96.0 * m_fit)), source, 0,
             0, info.bmWidth, info.bmHeight, SRCCOPY);
  SelectObject(source, oldSource);
  SelectObject(target, oldTarget);
  DeleteDC(source);
  DeleteDC(target);
  ReleaseDC(m_hwnd, screen);
}

HBITMAP MainWindow::Picture(int number) {
  auto it = m_bitmaps.find(number);
  if (it != m_bitmaps.end()) return it->second;
  // A picture that cannot be loaded leaves its control empty.
  auto bitmap = static_cast<HBITMAP>(LoadImageW(
      m_instance, MAKEINTRESOURCEW(res::ScaledPictureId(number, m_scalePercent)), IMAGE_BITMAP, 0,
      0, LR_DEFAULTCOLOR));
  if (bitmap) m_bitmaps.emplace(number, bitmap);
  return bitmap;
}

void MainWindow::SetControlPicture(int id, int number) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  m_pictureOf[id] = number;
  InvalidateRect(control, nullptr, FALSE);
}

void MainWindow::SetControlName(int id, const std::string& words) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  const std::wstring name = Wide(words);
  // A picture's text is its name for assistive technology; drawn by the window, it never shows.
  // The annotation says the same where the system takes annotations.
  if (IsPictureControl(id)) SetWindowTextW(control, name.c_str());
  Annotate(control, PROPID_ACC_NAME, name);
}

void MainWindow::Annotate(HWND control, const GUID& property, const std::wstring& text) {
  if (!m_accessibility || !control) return;
  if (text.empty()) {
    m_accessibility->ClearHwndProps(control, OBJID_CLIENT, CHILDID_SELF, &property, 1);
    return;
  }
  if (SUCCEEDED(m_accessibility->SetHwndPropStr(control, OBJID_CLIENT, CHILDID_SELF, property,
                                                text.c_str())))
    m_annotated.insert(control);
}

// A picture is drawn from the control's top-left corner at the window's scale, clipped to the
// control, on the background that shows around it; composed off screen, so that a digit changing
// many times a second does not flicker.
void MainWindow::DrawPicture(const DRAWITEMSTRUCT& item) {
  const RECT& r = item.rcItem;
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return;
  HDC buffer = CreateCompatibleDC(item.hDC);
  HBITMAP canvas = CreateCompatibleBitmap(item.hDC, width, height);
  HGDIOBJ oldCanvas = SelectObject(buffer, canvas);
  HDC source = CreateCompatibleDC(item.hDC);
  if (m_backdrop) {
    POINT at{0, 0};
    MapWindowPoints(item.hwndItem, m_hwnd, &at, 1);
    HGDIOBJ old = SelectObject(source, m_backdrop);
    BitBlt(buffer, 0, 0, width, height, source, at.x, at.y, SRCCOPY);
    SelectObject(source, old);
  }
  auto it = m_pictureOf.find(static_cast<int>(item.CtlID));
  if (HBITMAP picture = it == m_pictureOf.end() ? nullptr : Picture(it->second)) {
    BITMAP info{};
    GetObjectW(picture, sizeof(info), &info);
    const double ratio = m_dpi * m_fit * 100.0 / 96.0 / m_scalePercent;
    const int w = static_cast<int>(std::lround(info.bmWidth * ratio));
    const int h = static_cast<int>(std::lround(info.bmHeight * ratio));
    HGDIOBJ old = SelectObject(source, picture);
    if (w == info.bmWidth && h == info.bmHeight) {
      BitBlt(buffer, 0, 0, w, h, source, 0, 0, SRCCOPY);
    } else {
      SetStretchBltMode(buffer, HALFTONE);
      SetBrushOrgEx(buffer, 0, 0, nullptr);
      StretchBlt(buffer, 0, 0, w, h, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    }
    SelectObject(source, old);
  }
  BitBlt(item.hDC, r.left, r.top, width, height, buffer, 0, 0, SRCCOPY);
  DeleteDC(source);
  SelectObject(buffer, oldCanvas);
  DeleteObject(canvas);
  DeleteDC(buffer);
}

INT_PTR MainWindow::OnMessage(UINT message, WPARAM wp, LPARAM lp) {
  if (message == ComeForwardMessage()) {
    TraceLine(kCalledForwardTrace);
    if (IsIconic(m_hwnd)) ShowWindow(m_hwnd, SW_RESTORE);
    SetForegroundWindow(m_hwnd);
    return TRUE;
  }
  switch (message) {
    case kDrainMessage:
      if (m_shell) m_shell->Drain();
      return TRUE;
    case WM_ERASEBKGND:
      // WM_PAINT covers the whole client area with the background picture.
      SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_PAINT:
      Paint();
      return TRUE;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (item->CtlType == ODT_BUTTON) {
        POINT at{0, 0};
        MapWindowPoints(item->hwndItem, m_hwnd, &at, 1);
        DrawSkinButton(*item, {m_backdrop, at, SkinScale()});
        return TRUE;
      }
      if (item->CtlType != ODT_STATIC) return FALSE;
      DrawPicture(*item);
      return TRUE;
    }
    case WM_CTLCOLORBTN:
      // The skinned buttons paint every pixel themselves: the system's erase before that would
      // flash its own face colour for a moment.
      return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(m_iconBig);
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lp) == GetDlgItem(m_hwnd, kIdcStatusText)) {
        auto dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, RGB(kStatusColour.r, kStatusColour.g, kStatusColour.b));
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
      }
      return FALSE;
    case WM_SETCURSOR:
      if (m_waitCursor) {
        // Over the whole window, the buttons included: the dialog answers before its children.
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, TRUE);
        return TRUE;
      }
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kIdcUpdate:
        case kIdcExit:
          if (HIWORD(wp) == BN_CLICKED && m_shell) m_shell->Click(LOWORD(wp));
          return TRUE;
        case IDCANCEL:
        case IDOK:
          return TRUE;  // Esc and Enter are dealt with before the dialog sees them
        default:
          return FALSE;
      }
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_CLOSE) {
        if (m_shell && !m_done) m_shell->CloseCommand();
        SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, 0);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      if (m_shell && !m_done) m_shell->CloseCommand();
      return TRUE;
    case WM_TIMER: {
      auto it = m_timers.find(wp);
      if (it == m_timers.end()) return FALSE;
      KillTimer(m_hwnd, wp);
      std::function<void()> task = std::move(it->second);
      m_timers.erase(it);
      if (!m_done) task();
      return TRUE;
    }
    case WM_DPICHANGED: {
      // Moved to a screen of another density: laid out again for it, fitted to its room, where
      // the system suggests.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      const UINT dpi = HIWORD(wp);
      SetWindowPos(m_hwnd, nullptr, r->left, r->top, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyScale(dpi, FitFor(MonitorFromRect(r, MONITOR_DEFAULTTONEAREST), dpi));
      PlaceOnScreen(false);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void MainWindow::Paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hwnd, &ps);
  RECT client;
  GetClientRect(m_hwnd, &client);
  if (IsIconic(m_hwnd)) {
    SendMessageW(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
    DrawIcon(dc, (client.right - cx + 1) / 2, (client.bottom - cy + 1) / 2, m_iconBig);
  } else if (m_backdrop) {
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, m_backdrop);
    BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
  }
  EndPaint(m_hwnd, &ps);
}

// ---- the message loop ----

void MainWindow::Run() {
  if (!m_hwnd) return;
  ShowWindow(m_hwnd, SW_SHOW);
  UpdateWindow(m_hwnd);
  RECT client;
  GetClientRect(m_hwnd, &client);
  m_shell->Shown(client.right, client.bottom);

  MSG msg;
  while (!m_done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (PreTranslate(msg)) continue;
    if (IsDialogMessageW(m_hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  for (const auto& [timer, task] : m_timers) KillTimer(m_hwnd, timer);
  m_timers.clear();
  ShowWindow(m_hwnd, SW_HIDE);
}

bool MainWindow::OwnsWindow(HWND hwnd) const {
  // A message box of ours is a window of its own, not a child: it stays usable.
  return hwnd && (hwnd == m_hwnd || IsChild(m_hwnd, hwnd));
}

bool MainWindow::PreTranslate(const MSG& msg) {
  if (!OwnsWindow(msg.hwnd)) return false;
  switch (msg.message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
      return m_shell->SwallowsClick();
    case WM_KEYDOWN:
      return m_shell->Key(KeyOf(msg.wParam));
    case WM_KEYUP:
    case WM_CHAR:
      // Enter's release and character would reach the dialog as its default button's press.
      return msg.wParam == VK_RETURN;
    default:
      return false;
  }
}

// ---- the shell's primitives ----

void MainWindow::End() {
  m_done = true;
  PostMessageW(m_hwnd, WM_NULL, 0, 0);
}

void MainWindow::Wake() { PostMessageW(m_hwnd, kDrainMessage, 0, 0); }

void MainWindow::After(int ms, std::function<void()> task) {
  const UINT_PTR timer = m_nextTimer++;
  m_timers[timer] = std::move(task);
  SetTimer(m_hwnd, timer, static_cast<UINT>(ms), nullptr);
}

void MainWindow::Ask(const std::string& question, std::function<void(bool)> answered) {
  wchar_t title[128] = {};
  GetWindowTextW(m_hwnd, title, 128);
  const int answer = ::MessageBoxW(m_hwnd, Wide(question).c_str(), title, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  answered(answer == IDYES);
}

void MainWindow::WithdrawQuestion() {
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM owner) -> BOOL {
        wchar_t name[16] = {};
        GetClassNameW(hwnd, name, 16);
        if (GetWindow(hwnd, GW_OWNER) == reinterpret_cast<HWND>(owner) &&
            std::wstring_view(name) == L"#32770")
          PostMessageW(hwnd, WM_COMMAND, IDNO, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(m_hwnd));
}

void MainWindow::SetWaitCursor(bool on) {
  m_waitCursor = on;
  // The cursor changes now, not at the next mouse move, when it is over the window.
  POINT at;
  if (!GetCursorPos(&at)) return;
  HWND under = WindowFromPoint(at);
  if (OwnsWindow(under))
    SendMessageW(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
}

void MainWindow::Focus(int id) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  SendMessageW(m_hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
  // The focus frame shows at once, not only after the person has pressed Tab: the keyboard is
  // where the window put it.
  SendMessageW(m_hwnd, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
}

int MainWindow::FocusedControl() const {
  HWND focused = GetFocus();
  if (!focused || !IsChild(m_hwnd, focused)) return 0;
  return GetDlgCtrlID(focused);
}

// Paints the window's picture again behind the status line, which has no background of its own:
// new words, or the line hidden or shown, would otherwise land on the old ones.
static void RedrawBehind(HWND dialog, HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  RedrawWindow(dialog, &r, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void MainWindow::ShowControl(int id, bool visible) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  const bool hadFocus = GetFocus() == control;
  ShowWindow(control, visible ? SW_SHOWNA : SW_HIDE);
  if (!visible && hadFocus) SetFocus(m_hwnd);  // as for a disabled control (EnableControl)
  if (id == kIdcStatusText) RedrawBehind(m_hwnd, control);
}

void MainWindow::EnableControl(int id, bool enabled) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  const bool hadFocus = GetFocus() == control;
  EnableWindow(control, enabled);
  // A disabled control loses the focus to nothing, and with no focus the system sends keys to the
  // active window as system keys: F1, F5 and the rest would reach no one. The window keeps it.
  if (!enabled && hadFocus) SetFocus(m_hwnd);
}

void MainWindow::SetControlText(int id, const std::string& text) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  SetWindowTextW(control, Wide(text).c_str());
  if (id == kIdcStatusText) RedrawBehind(m_hwnd, control);
}

void MainWindow::SetControlDescription(int id, const std::string& utf8) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control || !m_tooltip) return;
  const std::wstring text = Wide(utf8);
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = m_hwnd;
  tool.uId = reinterpret_cast<UINT_PTR>(control);
  SendMessageW(m_tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  m_descriptions[id] = text;
  Annotate(control, PROPID_ACC_DESCRIPTION, text);
  if (text.empty()) return;
  // The tooltip reads the text where it is kept, for as long as the tool exists.
  tool.lpszText = m_descriptions[id].data();
  SendMessageW(m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void MainWindow::SetProgressRange(int low, int high) {
  SendDlgItemMessageW(m_hwnd, kIdcProgress, PBM_SETRANGE32, low, high);
}

void MainWindow::SetProgressValue(int position) {
  SendDlgItemMessageW(m_hwnd, kIdcProgress, PBM_SETPOS, position, 0);
}

void MainWindow::SetWindowTitle(const std::string& title) { SetWindowTextW(m_hwnd, Wide(title).c_str()); }

void MainWindow::Raise() { SetForegroundWindow(m_hwnd); }

void MainWindow::Beep() { MessageBeep(MB_ICONWARNING); }

void MainWindow::ShowMessage(const std::string& text, const std::string& caption) {
  ::MessageBoxW(m_hwnd, Wide(text).c_str(), Wide(caption).c_str(), MB_OK | MB_ICONWARNING);
}

}  // namespace veltisp::win32
