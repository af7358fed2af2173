// The Windows window that hosts the update driver: dialog template 102 from the resources (the
// frame only), its controls made from the window model's layout, the skin painted behind it, and
// the driver's control changes carried out by control id. The window
// draws its pictures itself, so that it can scale them with the rest when it shrinks to fit a
// small screen or follows a screen of another density, and so that each picture control can
// carry the picture's words as its name for assistive technology.
//
// What the window does (the states, the keys, the focus, the close question, the wait cursor,
// the first showing) is the window shell's (app/shell/window_shell.h) and the driver's; this class
// carries out the shell's primitives with Win32 and hands it the person's inputs. The driver draws
// on Shell(), from any thread; the shell queues each change and applies it here when a private
// message wakes the window's thread. The window owns its message loop (Run), where clicks and
// keys are shown to the shell before the dialog sees them.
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
#include "app/shell/window_shell.h"
#include "app/window_model.h"

struct IAccPropServices;

namespace veltisp::app {
class CVeltISPDlg;
}  // namespace veltisp::app

namespace veltisp::win32 {

class MainWindow final : public app::WindowFace {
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
  // The shell: the driver's screen (app::Controls) and everything the window decides. Only when
  // Handle() is not null.
  app::WindowShell& Shell() { return *m_shell; }

  // Shows the window, starts the shell's first showing and runs the messages until the window
  // ends: Exit, Esc or a close command.
  void Run();

  // ---- app::WindowFace ----
  void MakeControl(const app::ControlPlacement& placement) override;
  void ShowControl(int id, bool visible) override;
  void EnableControl(int id, bool enabled) override;
  void SetControlText(int id, const std::string& text) override;
  void SetControlDescription(int id, const std::string& text) override;
  void SetControlName(int id, const std::string& name) override;
  void SetControlPicture(int id, int picture) override;
  void SetProgressRange(int low, int high) override;
  void SetProgressValue(int position) override;
  void Focus(int id) override;
  int FocusedControl() const override;
  void SetWindowTitle(const std::string& title) override;
  void Raise() override;
  void Beep() override;
  void SetWaitCursor(bool on) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;
  void Ask(const std::string& question, std::function<void(bool)> answered) override;
  void WithdrawQuestion() override;
  void End() override;
  void Wake() override;
  void After(int ms, std::function<void()> task) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp);
  INT_PTR OnMessage(UINT message, WPARAM wp, LPARAM lp);
  // Looks at a message before the dialog does; true when it was dealt with here.
  bool PreTranslate(const MSG& msg);
  bool OwnsWindow(HWND hwnd) const;
  void OnInit();
  void Paint();
  HBITMAP Picture(int number);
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
  std::unique_ptr<app::WindowShell> m_shell;
  bool m_done = false;
  bool m_waitCursor = false;
  // The shell's one-shot timers, by timer id.
  std::map<UINT_PTR, std::function<void()>> m_timers;
  UINT_PTR m_nextTimer = 1;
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
