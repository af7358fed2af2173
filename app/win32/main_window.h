// The Windows window that hosts the update driver: dialog template 102 from the resources (the
// frame only), its controls made from the window model's layout, the skin painted behind it, and
// the driver's control changes carried out by control id. The window
// draws its pictures itself, so that it can scale them with the rest when it shrinks to fit a
// small screen or follows a screen of another density, and so that each picture control can
// carry the picture's words as its name for assistive technology.
//
// All logic of the window states lives in app::CVeltISPDlg, and what both windows do alike (the
// layout, the keys, the close question, the wait cursor) in app/window_model.h; this class draws
// what it is told and carries the user's inputs to the model and the driver. Control changes may
// come from the worker thread: each is queued under a lock and applied on the window's thread in
// the order it was made, when a private message wakes that thread, so the worker never waits for
// the screen. The window owns its message loop (Run), which is where clicks are swallowed while a
// command is pending and where the simulated controller's keys are read.
#pragma once

#include <windows.h>
// windows.h makes MessageBox a macro, which would rename the Controls operation of that name in
// this program alone; the window calls MessageBoxW by its own name. Include this header before
// any other that brings in windows.h or app/controls.h.
#undef MessageBox

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/controls.h"
#include "app/window_model.h"

struct IAccPropServices;

namespace veltisp::app {
class CVeltISPDlg;
class SimulatedController;
class WindowTaskQueue;
}  // namespace veltisp::app

namespace veltisp::win32 {

class MainWindow final : public app::Controls {
 public:
  // Makes the dialog from the resources of `instance`, hidden. Handle() is null when that failed.
  explicit MainWindow(HINSTANCE instance);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND Handle() const { return m_hwnd; }
  // The scale the window is drawn at on its screen: 1 at full size, less on a screen too small
  // for it.
  double Fit() const { return m_fit; }

  // The driver behind the window; set once before Run, not owned. The host must shut the driver
  // down before the window is destroyed.
  void AttachDriver(app::CVeltISPDlg* driver);
  // --simulate: plugs `controller` in a second after the window appears; F5 unplugs it and F6
  // plugs it back. It must outlive Run.
  void AttachSimulator(app::SimulatedController* controller) { m_simulated = controller; }

  // Runs `task` on the window's thread after every change queued before it. Any thread. A task
  // posted after the window is gone is dropped.
  std::function<void(std::function<void()>)> Poster() const;

  // Shows the window, starts the driver (OnInitDialog, then OnShowWindow once the window is up)
  // and runs the messages until the window ends: Exit, Esc or a close command.
  void Run();

  // ---- app::Controls: any thread, applied later on the window's thread in call order ----
  void Show(int id, bool visible) override;
  void Enable(int id, bool enabled) override;
  void SetText(int id, std::string_view text) override;
  void SetDescription(int id, std::string_view text) override;
  void SetPicture(int id, int bitmap) override;
  void SetProgressRange(int id, int low, int high) override;
  void SetProgress(int id, int position) override;
  void SetTitle(std::string_view title) override;
  void BringToFront() override;
  void Beep() override;
  void RefreshCursor() override;
  void MessageBox(std::string_view text, std::string_view caption) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp);
  INT_PTR OnMessage(UINT message, WPARAM wp, LPARAM lp);
  // Looks at a message before the dialog does; true when it was dealt with here.
  bool PreTranslate(const MSG& msg);
  bool OwnsWindow(HWND hwnd) const;
  void OnInit();
  void Paint();
  void CloseCommand();
  bool AskBeforeClosing();
  // Answers the open close question No, as if the person had.
  void WithdrawCloseQuestion();
  // After a control change: the wait cursor and the close question follow the driver's state.
  void FollowDriver();
  void End();
  void Post(std::function<void()> change);
  void RunQueued();
  bool CommandPending() const;
  bool UpdateRunning() const;
  void FocusUpdate();
  void SetPictureOf(int id, int number);
  HBITMAP Picture(int number);
  // The words picture control `id` carries, as its name for assistive technology.
  void NamePicture(int id);
  // Tells assistive technology `property` (an MSAA property id) of `control`; empty clears it.
  void Annotate(HWND control, const GUID& property, const std::wstring& text);
  void DrawPicture(const DRAWITEMSTRUCT& item);
  // Notes the density the dialog was made at and its font, before anything scales them.
  void CaptureTemplate();
  // The scale at which the window and its frame fit the work area of `monitor` at `dpi`.
  double FitFor(HMONITOR monitor, UINT dpi) const;
  // Lays the window out at `dpi` and `fit`: the controls, the client size, the pictures, the
  // fonts and the background, all scaled together. The window keeps its top-left corner.
  void ApplyScale(UINT dpi, double fit);
  // Device pixels per pixel of the full-size window at 96 dpi, for the skin's lines and corners.
  double SkinScale() const { return m_dpi * m_fit / 96.0; }
  // Moves the window so that it lies within the work area of its screen, centred when `centre`.
  void PlaceOnScreen(bool centre);
  void MakeBackdrop();

  HINSTANCE m_instance;
  HWND m_hwnd = nullptr;
  HWND m_tooltip = nullptr;
  std::shared_ptr<app::WindowTaskQueue> m_queue;
  app::CVeltISPDlg* m_driver = nullptr;
  app::SimulatedController* m_simulated = nullptr;
  app::WindowModel m_model;
  bool m_done = false;
  UINT m_dpi = 96;
  double m_fit = 1.0;        // the window's scale on its screen, 1 at full size
  int m_scalePercent = 100;  // the picture set in use: 100, 150 or 200
  // The window model's layout, in dialog units: the client size and every control's rectangle.
  // The window lays itself out from these at any density and scale.
  struct Units {
    LONG x, y, w, h;
  };
  SIZE m_clientUnits{};
  std::map<int, Units> m_layoutUnits;
  UINT m_templateDpi = 96;          // the density the dialog was made at
  LOGFONTW m_templateFont{};        // the dialog's font at m_templateDpi
  HFONT m_dialogFont = nullptr;     // that font at the current scale, when it is not 1
  HBITMAP m_backdrop = nullptr;     // the background picture drawn at the client size
  IAccPropServices* m_accessibility = nullptr;  // null where the system has none
  bool m_comStarted = false;
  std::set<HWND> m_annotated;  // controls with annotations to clear
  HICON m_iconBig = nullptr;
  HICON m_iconSmall = nullptr;
  HFONT m_statusFont = nullptr;
  std::map<int, HBITMAP> m_bitmaps;  // loaded on first use at m_scalePercent
  std::map<int, int> m_pictureOf;    // control id -> picture number shown
  std::map<int, std::wstring> m_descriptions;
};

}  // namespace veltisp::win32
