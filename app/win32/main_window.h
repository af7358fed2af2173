// The Windows window that hosts the update driver: dialog template 102 from the resources, the
// skin painted behind it, and the driver's control changes carried out by control id.
//
// All logic of the window states lives in app::CVeltISPDlg; this class draws what it is told and
// forwards the user's inputs (Update, Exit, the close commands, Esc and Enter). Control changes may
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
#include <string>
#include <string_view>

#include "app/controls.h"

namespace veltisp::app {
class CVeltISPDlg;
class SimulatedController;
}  // namespace veltisp::app

namespace veltisp::win32 {

class UiQueue;

class MainWindow final : public app::Controls {
 public:
  // Makes the dialog from the resources of `instance`, hidden. Handle() is null when that failed.
  explicit MainWindow(HINSTANCE instance);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND Handle() const { return m_hwnd; }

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
  void FollowCloseQuestion();
  void End();
  void Post(std::function<void()> change);
  void RunQueued();
  void ApplyCursor();
  bool CommandPending() const;
  void FocusUpdate();
  void SetPictureOf(int id, int number);
  HBITMAP Picture(int number);
  // Picks the pictures and the status font for the window's dots per inch.
  void ApplyDpi(UINT dpi);

  HINSTANCE m_instance;
  HWND m_hwnd = nullptr;
  HWND m_tooltip = nullptr;
  std::shared_ptr<UiQueue> m_queue;
  app::CVeltISPDlg* m_driver = nullptr;
  app::SimulatedController* m_simulated = nullptr;
  bool m_done = false;
  bool m_waitCursor = false;
  bool m_asking = false;          // the close question is open
  bool m_questionDropped = false; // told to go away because the update ended
  UINT m_dpi = 96;
  int m_scalePercent = 100;  // the pictures' scale: 100, 150 or 200
  HICON m_iconBig = nullptr;
  HICON m_iconSmall = nullptr;
  HFONT m_statusFont = nullptr;
  std::map<int, HBITMAP> m_bitmaps;  // loaded on first use at m_scalePercent
  std::map<int, int> m_pictureOf;    // control id -> picture number shown
  std::map<int, std::wstring> m_descriptions;
};

}  // namespace veltisp::win32
