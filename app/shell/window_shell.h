// The window shell: everything the three faces of the window (the Qt window, the Win32 window and
// the web page) do alike, written once and free of any toolkit.
//
// The driver draws on the shell as its Controls. The shell queues each change for the window's
// thread, keeps what every control shows (so that it, not a toolkit, answers what a key or a click
// may do), and applies the change through the face's primitives. It holds every sequence the faces
// share: the first showing, draining the queue, where the keyboard focus goes, the keys, Exit, the
// close command and its question, a message box asked for on the window's thread, and the simulated
// controller's first plug.
//
// A face implements only WindowFace: make a control, show, enable, text, picture, progress, focus,
// wake its thread, a one-shot timer, a box with OK, a question with Yes and No, end. It turns its
// toolkit's events into the shell's inputs (Shown, Drain, Key, Click, CloseCommand, Leave) and
// decides nothing itself; so a change of behaviour is one edit here, tested against a fake face
// (tests/app/window_shell_test.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/controls.h"
#include "app/session/ui_poster.h"
#include "app/window_model.h"

namespace veltisp::app {

class CVeltISPDlg;

// The primitives of one toolkit. Window thread only, except Wake.
class WindowFace {
 public:
  virtual ~WindowFace() = default;

  // ---- the controls, by id ----
  // Makes one control; called for each of kLayout in its order, before anything else.
  virtual void MakeControl(const ControlPlacement& placement) = 0;
  virtual void ShowControl(int id, bool visible) = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual void SetControlText(int id, const std::string& text) = 0;
  // The control's longer explanation: its tooltip and its description for assistive technology.
  virtual void SetControlDescription(int id, const std::string& text) = 0;
  // The control's name for assistive technology (a picture's words, the percentage's figure).
  virtual void SetControlName(int id, const std::string& name) = 0;
  virtual void SetControlPicture(int id, int picture) = 0;
  virtual void SetProgressRange(int low, int high) = 0;
  virtual void SetProgressValue(int position) = 0;
  // Gives control `id` the keyboard focus, with the mark that shows where it is.
  virtual void Focus(int id) = 0;
  // The control that has the keyboard focus, or 0 when none of the window's has.
  virtual int FocusedControl() const = 0;

  // ---- the window ----
  virtual void SetWindowTitle(const std::string& title) = 0;
  virtual void Raise() = 0;
  virtual void Beep() = 0;
  virtual void SetWaitCursor(bool on) = 0;
  // A box with one OK button over the window. It may return at once (the page) or once answered.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // A question with Yes and No, No the default, under the window's title. `answered` is called
  // once, on the window's thread: with the answer, or with false when the question is withdrawn
  // or goes any other way. It may be called before Ask returns (a modal box) or later.
  virtual void Ask(const std::string& question, std::function<void(bool yes)> answered) = 0;
  // Takes the open question away as if No was answered.
  virtual void WithdrawQuestion() = 0;
  // The window ends: the toolkit's loop returns, or the page says the program has ended.
  virtual void End() = 0;

  // ---- the thread ----
  // Any thread: asks the window's thread to call WindowShell::Drain soon. It only schedules.
  virtual void Wake() = 0;
  // Runs `task` once on the window's thread after `ms`, unless the window has ended by then.
  virtual void After(int ms, std::function<void()> task) = 0;
};

class WindowShell final : public Controls {
 public:
  // Makes the face's controls from kLayout with their first pictures. Window thread; the face must
  // outlive the shell.
  explicit WindowShell(WindowFace& face);
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Runs `task` on the window's thread after every change queued before it. Any thread; a task
  // posted after the shell is gone is dropped.
  UiPoster Poster() const;

  // The driver behind the window, set once before Shown, not owned; it gets the poster. The host
  // shuts it down before the shell goes.
  void AttachDriver(CVeltISPDlg* driver);
  // --simulate: `plug` is called a moment after the window first shows, and again on F6; `unplug`
  // on F5.
  void AttachSimulator(std::function<void()> plug, std::function<void()> unplug);
  // Where the person must let the program use a controller (a browser's chooser): `choose` asks
  // for it, from the click on Choose (a browser lets only a person's gesture open its chooser).
  // `available` false: the program can reach no controller at all, and the window says so over
  // itself when it first shows.
  void AttachChooser(std::function<void()> choose, bool available);
  // A window that can write the bug report's file itself: after a failure the box F1 opens offers
  // it. `write` runs on a thread of its own (it reads the log and the captures, which may take a
  // while) and answers what to tell the person: where the file is, or why it could not be written.
  void AttachReporter(std::function<std::string()> write) { reporter_ = std::move(write); }
  // What a person reads, after a failure, on where the log is and how to report the fault. It
  // follows the reason in the box F1 opens.
  void SetReportAdvice(std::string advice) { advice_ = std::move(advice); }

  // ---- the face's inputs (window thread) ----
  // The window is on the screen for the first time (later calls do nothing): the driver's
  // OnInitDialog, then, once the window is up, OnShowWindow, and the simulated controller's plug.
  void Shown(int clientWidth, int clientHeight);
  // The face's wake has arrived: runs the queued changes.
  void Drain();
  // A key pressed in the window (not in a box of its own); true when it was the window's, so the
  // toolkit must not act on it too.
  bool Key(WindowKey key);
  // Whether Key would take `key` now, without acting on it (a toolkit that asks first whether a
  // shortcut may have it).
  bool TakesKey(WindowKey key) const;
  // Whether a click on the window is dropped now: while a command is pending neither button can
  // start anything.
  bool SwallowsClick() const;
  // A button was pressed (Update or Exit).
  void Click(int id);
  // The title bar's close, the system menu, Alt+F4. True when the window has ended by the time
  // this returns (the toolkit lets the close go on); false when it stays, or stays until the
  // question is answered.
  bool CloseCommand();
  // The page is going away (the tab closes): no question can be asked any more.
  void Leave();
  // A stop signal (Ctrl+C at the terminal that started the window): as Leave, the open question
  // withdrawn and a running update stopped with the closing packet.
  void Interrupt();

  // ---- what the window shows (window thread) ----
  bool Ended() const { return ended_; }
  bool UpdateRunning() const;
  bool CommandPending() const;
  bool WaitCursor() const { return model_.WaitCursor(); }
  bool Asking() const { return model_.Asking(); }
  bool Visible(int id) const;
  bool Enabled(int id) const;
  int Picture(int id) const;
  std::string Text(int id) const;
  std::string Description(int id) const;
  // What the box F1 opens says now (the status line's reason and the report advice), or empty.
  std::string ReasonBox() const;

  // ---- Controls: any thread, applied on the window's thread in call order ----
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
  // From the window's thread the caller waits for the answer, as with a modal box: the changes
  // queued before it reach the window first, so that the box stands over the window as it is.
  void MessageBox(std::string_view text, std::string_view caption) override;

 private:
  struct ControlState {
    bool visible = false;
    bool enabled = true;
    int picture = 0;
    std::string text, description;
  };
  void Post(std::function<void()> change);
  void ShowNow(int id, bool visible);
  void EnableNow(int id, bool enabled);
  void PictureNow(int id, int number);
  // After each change: the wait cursor and the close question follow the driver.
  void Follow();
  // Update takes the focus whenever it can be pressed; Exit when the focus went with a control
  // that is gone.
  void FocusFollows();
  KeyContext Context() const;
  void NamePercentage();
  // Choose shows while no controller is connected, where a chooser is attached.
  void FollowChooser();
  void PressUpdate();
  void ShowReason();
  void WriteReport();
  void Exit();
  void Cancel();
  void CloseNow();
  void EndWindow();
  ControlState& At(int id);
  const ControlState* Find(int id) const;

  WindowFace& face_;
  std::shared_ptr<WindowTaskQueue> queue_;
  std::thread::id thread_ = std::this_thread::get_id();
  CVeltISPDlg* driver_ = nullptr;
  std::function<void()> plug_, unplug_;
  std::function<void()> choose_;
  std::function<std::string()> reporter_;
  std::thread reporting_;  // writes the report; joined before the next one and when the shell goes
  bool reportRunning_ = false;
  bool chooserAvailable_ = true;
  std::string advice_;
  WindowModel model_;
  std::map<int, ControlState> shown_;
  bool firstShown_ = false;
  bool ended_ = false;
  // Set while the shell lives; the face's timers check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltisp::app
