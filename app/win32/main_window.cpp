// The window: the skin, the queue that carries control changes to the window's thread, the wait
// cursor and the swallowed clicks, the dialog keys, the close question and the screen's density.
#include "app/win32/main_window.h"

#include <commctrl.h>

#include <deque>
#include <mutex>
#include <utility>

#include "app/session/devices.h"
#include "app/veltisp_dlg.h"
#include "app/win32/resource.h"
#include "res/pictures.h"

namespace veltisp::win32 {

using namespace app;

static_assert(IDC_EXIT == kIdcExit && IDC_UPDATE == kIdcUpdate && IDC_PROGRESS == kIdcProgress &&
              IDC_FIRMWARE_VERSION == kIdcFirmwareVersion &&
              IDC_UNUSED_PICTURE == kIdcUnusedPicture && IDC_STATUS_PICTURE == kIdcStatusPicture &&
              IDC_DIGIT_HUNDREDS == kIdcDigitHundreds && IDC_DIGIT_TENS == kIdcDigitTens &&
              IDC_DIGIT_UNITS == kIdcDigitUnits && IDC_PERCENT == kIdcPercent &&
              IDC_RESULT_MARK == kIdcResultMark && IDC_UNUSED_PICTURE2 == kIdcUnusedPicture2 &&
              IDC_UNUSED_PICTURE3 == kIdcUnusedPicture3 && IDC_STATUS_TEXT == kIdcStatusText,
              "the dialog template and the driver must name the controls alike");

namespace {

// Wakes the window's thread to run the queued changes.
constexpr UINT kDrainMessage = WM_APP + 1;
constexpr UINT_PTR kPlugTimer = 1;
constexpr UINT kPlugDelayMs = 1000;

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The pictures are drawn for 100, 150 and 200 %; a screen in between gets the nearest set, shown
// at its own size like every picture (the dialog's layout follows the screen exactly).
int PictureScaleFor(UINT dpi) {
  if (dpi < 120) return 100;
  if (dpi < 168) return 150;
  return 200;
}

}  // namespace

// Carries tasks to the window's thread. Post adds the task under a lock and, when the queue was
// empty, posts one drain message; the drain takes the tasks one at a time, oldest first, until
// none is left. One at a time keeps the order when a task opens a modal box whose own message
// loop drains the tasks behind it. The queue outlives the window (posters hold it); once the
// window detaches it, late tasks are dropped without touching the window.
class UiQueue {
 public:
  explicit UiQueue(HWND target) : m_target(target) {}

  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_target) return;
    const bool wake = m_tasks.empty();
    m_tasks.push_back(std::move(task));
    if (wake) PostMessageW(m_target, kDrainMessage, 0, 0);
  }

  std::function<void()> Next() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_tasks.empty()) return {};
    std::function<void()> task = std::move(m_tasks.front());
    m_tasks.pop_front();
    return task;
  }

  void Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_target = nullptr;
    m_tasks.clear();
  }

 private:
  std::mutex m_mutex;
  HWND m_target;
  std::deque<std::function<void()>> m_tasks;
};

MainWindow::MainWindow(HINSTANCE instance) : m_instance(instance) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES |
                                                      ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  m_hwnd = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_VELTISP), nullptr, DialogProc,
                              reinterpret_cast<LPARAM>(this));
  m_queue = std::make_shared<UiQueue>(m_hwnd);
}

MainWindow::~MainWindow() {
  m_queue->Detach();
  if (m_hwnd) DestroyWindow(m_hwnd);
  for (auto& [number, bitmap] : m_bitmaps) DeleteObject(bitmap);
  if (m_statusFont) DeleteObject(m_statusFont);
  if (m_iconBig) DestroyIcon(m_iconBig);
  if (m_iconSmall) DestroyIcon(m_iconSmall);
}

void MainWindow::AttachDriver(CVeltISPDlg* driver) {
  m_driver = driver;
  if (m_driver) m_driver->SetUiPoster(Poster());
}

std::function<void(std::function<void()>)> MainWindow::Poster() const {
  std::shared_ptr<UiQueue> queue = m_queue;
  return [queue](std::function<void()> task) { queue->Post(std::move(task)); };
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

  ApplyDpi(GetDpiForWindow(m_hwnd));
  // The layout's pictures; the driver takes over from the first showing.
  SetPictureOf(kIdcStatusPicture, kBmpDarkController);
  SetPictureOf(kIdcUnusedPicture, kBmpWaiting);
  SetPictureOf(kIdcDigitHundreds, kBmpDigit0);
  SetPictureOf(kIdcDigitTens, kBmpDigit0);
  SetPictureOf(kIdcDigitUnits, kBmpDigit0);
  SetPictureOf(kIdcPercent, kBmpPercent);
  SetPictureOf(kIdcResultMark, kBmpPass);
  SendDlgItemMessageW(m_hwnd, kIdcProgress, PBM_SETRANGE32, 0, 100);
}

void MainWindow::ApplyDpi(UINT dpi) {
  m_dpi = dpi ? dpi : 96;
  const int percent = PictureScaleFor(m_dpi);
  if (percent != m_scalePercent || m_bitmaps.empty()) {
    std::map<int, HBITMAP> old = std::move(m_bitmaps);
    m_bitmaps.clear();
    m_scalePercent = percent;
    for (auto& [id, number] : m_pictureOf) {
      HBITMAP bitmap = Picture(number);
      SendDlgItemMessageW(m_hwnd, id, STM_SETIMAGE, IMAGE_BITMAP,
                          reinterpret_cast<LPARAM>(bitmap));
    }
    for (auto& [number, bitmap] : old) DeleteObject(bitmap);
  }
  // "Arial", light (weight 100), a cell 24 px high at 96 dpi: a positive height asks for the cell.
  HFONT font = CreateFontW(MulDiv(24, static_cast<int>(m_dpi), 96), 0, 0, 0, FW_THIN, FALSE, FALSE,
                           FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Arial");
  SendDlgItemMessageW(m_hwnd, kIdcStatusText, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (m_statusFont) DeleteObject(m_statusFont);
  m_statusFont = font;
  InvalidateRect(m_hwnd, nullptr, TRUE);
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

void MainWindow::SetPictureOf(int id, int number) {
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  m_pictureOf[id] = number;
  // The bitmaps stay in the cache, so the handle the control gives back is not ours to free.
  SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(Picture(number)));
}

INT_PTR MainWindow::OnMessage(UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case kDrainMessage:
      RunQueued();
      return TRUE;
    case WM_ERASEBKGND:
      // WM_PAINT covers the whole client area with the background picture.
      SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_PAINT:
      Paint();
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(m_iconBig);
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lp) == GetDlgItem(m_hwnd, kIdcStatusText)) {
        auto dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, RGB(255, 128, 0));
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
      }
      return FALSE;
    case WM_SETCURSOR:
      if (CommandPending()) {
        // Over the whole window, the buttons included: the dialog answers before its children.
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, TRUE);
        return TRUE;
      }
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDC_UPDATE:
          if (HIWORD(wp) == BN_CLICKED && m_driver) m_driver->OnUpdate();
          return TRUE;
        case IDC_EXIT:
          if (HIWORD(wp) == BN_CLICKED) {
            if (m_driver) m_driver->OnExit();
            End();
          }
          return TRUE;
        case IDCANCEL:
          // Esc, like a dialog's cancel: the window ends without the close command's disconnect.
          if (!CommandPending()) End();
          return TRUE;
        case IDOK:
          return TRUE;  // Enter is dealt with before the dialog sees it
        default:
          return FALSE;
      }
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_CLOSE) {
        CloseCommand();
        SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, 0);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      CloseCommand();
      return TRUE;
    case WM_TIMER:
      if (wp == kPlugTimer) {
        KillTimer(m_hwnd, kPlugTimer);
        if (m_simulated) m_simulated->Plug();
        return TRUE;
      }
      return FALSE;
    case WM_DPICHANGED: {
      // The system has scaled the dialog's layout; the pictures and the font follow here.
      ApplyDpi(HIWORD(wp));
      const auto* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(m_hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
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
  } else if (HBITMAP background = Picture(kBmpBackground)) {
    // Stretched to the client width and 10 px (at 96 dpi) more than the client height, so its
    // lowest strip falls outside the window.
    BITMAP info{};
    GetObjectW(background, sizeof(info), &info);
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, background);
    SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchBlt(dc, 0, 0, client.right, client.bottom + MulDiv(10, static_cast<int>(m_dpi), 96),
               memory, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
  }
  EndPaint(m_hwnd, &ps);
}

// ---- the message loop ----

void MainWindow::Run() {
  if (!m_hwnd) return;
  RECT client;
  GetClientRect(m_hwnd, &client);
  if (m_driver) m_driver->OnInitDialog(client.right, client.bottom);
  ShowWindow(m_hwnd, SW_SHOW);
  UpdateWindow(m_hwnd);
  // The rest of the first showing runs once the window is up, so that a message box it opens
  // stands over the window rather than before it.
  Post([this] {
    if (m_driver) m_driver->OnShowWindow();
  });
  if (m_simulated) SetTimer(m_hwnd, kPlugTimer, kPlugDelayMs, nullptr);

  MSG msg;
  while (!m_done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (PreTranslate(msg)) continue;
    if (IsDialogMessageW(m_hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  KillTimer(m_hwnd, kPlugTimer);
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
      // While a command is pending neither button can start anything.
      return CommandPending();
    case WM_KEYDOWN:
      if (m_simulated && (msg.wParam == VK_F5 || msg.wParam == VK_F6)) {
        if (msg.wParam == VK_F5)
          m_simulated->Unplug();
        else
          m_simulated->Plug();
        return true;
      }
      if (msg.wParam == VK_RETURN) {
        // Enter never ends the window: it presses Update when Update is there, else nothing.
        if (CommandPending()) return true;
        HWND update = GetDlgItem(m_hwnd, kIdcUpdate);
        if (IsWindowVisible(update) && IsWindowEnabled(update) && m_driver) m_driver->OnUpdate();
        return true;
      }
      if (msg.wParam == VK_ESCAPE && CommandPending()) return true;
      // Ctrl+M belongs to the window and does nothing; other programs keep their own Ctrl+M.
      if (msg.wParam == 'M' && (GetKeyState(VK_CONTROL) & 0x8000)) return true;
      return false;
    case WM_KEYUP:
    case WM_CHAR:
      return msg.wParam == VK_RETURN;
    default:
      return false;
  }
}

void MainWindow::End() {
  m_done = true;
  PostMessageW(m_hwnd, WM_NULL, 0, 0);
}

// ---- the close commands ----

void MainWindow::CloseCommand() {
  // The title bar's close, the system menu and Alt+F4. Closing stops a running update, so ask
  // first; a held failure or an idle window closes at once.
  if (m_done) return;
  if (m_driver && m_driver->IsUpdateRunning() && !AskBeforeClosing()) return;
  if (m_driver) {
    m_driver->OnSysClose();
    m_driver->OnClose();
  }
  End();
}

bool MainWindow::AskBeforeClosing() {
  if (m_asking) return false;
  m_asking = true;
  m_questionDropped = false;
  wchar_t title[128] = {};
  GetWindowTextW(m_hwnd, title, 128);
  const int answer = ::MessageBoxW(
      m_hwnd,
      L"The firmware update is still running. Closing now stops it and may leave the controller "
      L"without working firmware.\n\nClose anyway?",
      title, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  m_asking = false;
  return answer == IDYES && !m_questionDropped;
}

void MainWindow::FollowCloseQuestion() {
  // The question is about stopping the update: once the update has ended it no longer stands, and
  // the window stays to show how it ended.
  if (!m_asking || m_questionDropped || (m_driver && m_driver->IsUpdateRunning())) return;
  m_questionDropped = true;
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

// ---- queued control changes ----

void MainWindow::Post(std::function<void()> change) { m_queue->Post(std::move(change)); }

void MainWindow::RunQueued() {
  while (std::function<void()> task = m_queue->Next()) {
    task();
    // The pending flag may have changed with the task (connect, disconnect, command end).
    ApplyCursor();
    FollowCloseQuestion();
  }
}

bool MainWindow::CommandPending() const { return m_driver && m_driver->IsCommandPending(); }

void MainWindow::ApplyCursor() {
  const bool wait = CommandPending();
  if (wait == m_waitCursor) return;
  m_waitCursor = wait;
  // The cursor changes now, not at the next mouse move, when it is over the window.
  POINT at;
  if (!GetCursorPos(&at)) return;
  HWND under = WindowFromPoint(at);
  if (OwnsWindow(under))
    SendMessageW(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
}

void MainWindow::FocusUpdate() {
  // Update is the one thing to do whenever it can be pressed: it takes the keyboard focus, so
  // Space presses it, whether or not the window was active when it appeared.
  HWND update = GetDlgItem(m_hwnd, kIdcUpdate);
  if (IsWindowVisible(update) && IsWindowEnabled(update))
    SendMessageW(m_hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(update), TRUE);
}

void MainWindow::Show(int id, bool visible) {
  Post([this, id, visible] {
    HWND control = GetDlgItem(m_hwnd, id);
    if (!control) return;
    ShowWindow(control, visible ? SW_SHOWNA : SW_HIDE);
    if (id == kIdcUpdate) FocusUpdate();
  });
}

void MainWindow::Enable(int id, bool enabled) {
  Post([this, id, enabled] {
    HWND control = GetDlgItem(m_hwnd, id);
    if (!control) return;
    EnableWindow(control, enabled);
    if (id == kIdcUpdate) FocusUpdate();
  });
}

void MainWindow::SetText(int id, std::string_view text) {
  Post([this, id, text = Wide(text)] {
    HWND control = GetDlgItem(m_hwnd, id);
    if (!control) return;
    SetWindowTextW(control, text.c_str());
    if (id == kIdcStatusText) {
      // The line has no background of its own: the window's picture behind it is painted again,
      // or the new words would land on the old ones.
      RECT r;
      GetWindowRect(control, &r);
      MapWindowPoints(nullptr, m_hwnd, reinterpret_cast<POINT*>(&r), 2);
      RedrawWindow(m_hwnd, &r, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
  });
}

void MainWindow::SetDescription(int id, std::string_view text) {
  Post([this, id, text = Wide(text)] {
    HWND control = GetDlgItem(m_hwnd, id);
    if (!control || !m_tooltip) return;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = m_hwnd;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    SendMessageW(m_tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    m_descriptions[id] = text;
    if (text.empty()) return;
    // The tooltip reads the text where it is kept, for as long as the tool exists.
    tool.lpszText = m_descriptions[id].data();
    SendMessageW(m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  });
}

void MainWindow::SetPicture(int id, int bitmap) {
  Post([this, id, bitmap] { SetPictureOf(id, bitmap); });
}

void MainWindow::SetProgressRange(int id, int low, int high) {
  Post([this, id, low, high] {
    if (id == kIdcProgress) SendDlgItemMessageW(m_hwnd, id, PBM_SETRANGE32, low, high);
  });
}

void MainWindow::SetProgress(int id, int position) {
  Post([this, id, position] {
    if (id == kIdcProgress) SendDlgItemMessageW(m_hwnd, id, PBM_SETPOS, position, 0);
  });
}

void MainWindow::SetTitle(std::string_view title) {
  Post([this, title = Wide(title)] { SetWindowTextW(m_hwnd, title.c_str()); });
}

void MainWindow::BringToFront() {
  Post([this] { SetForegroundWindow(m_hwnd); });
}

void MainWindow::Beep() {
  Post([] { MessageBeep(MB_ICONWARNING); });
}

void MainWindow::RefreshCursor() {
  Post([this] { ApplyCursor(); });
}

void MainWindow::MessageBox(std::string_view text, std::string_view caption) {
  auto show = [this, text = Wide(text), caption = Wide(caption)] {
    ::MessageBoxW(m_hwnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
  };
  if (GetWindowThreadProcessId(m_hwnd, nullptr) != GetCurrentThreadId()) {
    Post(std::move(show));
    return;
  }
  // On the window's thread the caller waits for the answer, as with a modal box: the project-file
  // message comes before the first search for the controller. The changes made before it reach
  // the window first, so the box stands over the window as it is by then.
  RunQueued();
  show();
}

}  // namespace veltisp::win32
