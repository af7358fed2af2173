// The window shell's sequences (app/shell/window_shell.h), for all three faces.
#include "app/shell/window_shell.h"

#include <optional>
#include <utility>
#include <vector>

#include "app/veltisp_dlg.h"
#include "res/picture_text.h"

namespace veltisp::app {

WindowShell::WindowShell(WindowFace& face)
    : face_(face), queue_(std::make_shared<WindowTaskQueue>([&face] { face.Wake(); })) {
  for (const ControlPlacement& placement : kLayout) {
    ControlState& s = shown_[placement.id];
    s.visible = placement.shown;
    s.text = std::string(placement.words);
    face_.MakeControl(placement);
  }
  for (const InitialPicture& initial : kInitialPictures) PictureNow(initial.id, initial.picture);
}

WindowShell::~WindowShell() {
  *alive_ = false;
  queue_->Detach();
  if (reporting_.joinable()) reporting_.join();
}

UiPoster WindowShell::Poster() const { return WindowTaskQueue::PosterOf(queue_); }

void WindowShell::AttachDriver(CVeltISPDlg* driver) {
  driver_ = driver;
  if (driver_) driver_->SetUiPoster(Poster());
}

void WindowShell::AttachChooser(std::function<void()> choose, bool available) {
  choose_ = std::move(choose);
  chooserAvailable_ = available;
  face_.SetControlDescription(kIdcChoose, std::string(kChooseDescription));
  At(kIdcChoose).description = std::string(kChooseDescription);
}

void WindowShell::AttachSimulator(std::function<void()> plug, std::function<void()> unplug) {
  plug_ = std::move(plug);
  unplug_ = std::move(unplug);
}

// ---- the state each control shows ----

WindowShell::ControlState& WindowShell::At(int id) { return shown_[id]; }

const WindowShell::ControlState* WindowShell::Find(int id) const {
  auto it = shown_.find(id);
  return it == shown_.end() ? nullptr : &it->second;
}

bool WindowShell::Visible(int id) const {
  const ControlState* s = Find(id);
  return s && s->visible;
}
bool WindowShell::Enabled(int id) const {
  const ControlState* s = Find(id);
  return s && s->enabled;
}
int WindowShell::Picture(int id) const {
  const ControlState* s = Find(id);
  return s ? s->picture : 0;
}
std::string WindowShell::Text(int id) const {
  const ControlState* s = Find(id);
  return s ? s->text : std::string();
}
std::string WindowShell::Description(int id) const {
  const ControlState* s = Find(id);
  return s ? s->description : std::string();
}

bool WindowShell::CommandPending() const { return driver_ && driver_->IsCommandPending(); }
bool WindowShell::UpdateRunning() const { return driver_ && driver_->IsUpdateRunning(); }

std::string WindowShell::ReasonBox() const {
  if (!Visible(kIdcStatusText)) return {};
  std::string reason = Description(kIdcStatusText);
  if (reason.empty()) return {};
  // Only a failure's reason comes with where the log is: a notice has nothing to report.
  if (!advice_.empty() && driver_ && driver_->LastUpdateFailed()) reason += "\n\n" + advice_;
  return reason;
}

// ---- applying the changes ----

void WindowShell::Post(std::function<void()> change) { queue_->Post(std::move(change)); }

void WindowShell::Drain() {
  queue_->Woken();
  while (std::function<void()> task = queue_->Next()) {
    task();
    // The pending state may have changed with the task (connect, disconnect, command end).
    Follow();
  }
}

void WindowShell::FollowChooser() {
  const bool want = choose_ && chooserAvailable_ && driver_ && !driver_->IsConnected() && !ended_ && firstShown_;
  if (want == Visible(kIdcChoose)) return;
  ShowNow(kIdcChoose, want);
  EnableNow(kIdcChoose, want);
}

void WindowShell::Follow() {
  const WindowModel::AfterChange after = model_.Follow(CommandPending(), UpdateRunning());
  if (after.cursorChanged) face_.SetWaitCursor(model_.WaitCursor());
  if (after.withdrawQuestion) face_.WithdrawQuestion();
  FollowChooser();
}

void WindowShell::ShowNow(int id, bool visible) {
  if (!Find(id)) return;
  At(id).visible = visible;
  face_.ShowControl(id, visible);
  if (RefocusesUpdate(id)) FocusFollows();
  if (IsPercentage(id)) NamePercentage();
}

void WindowShell::EnableNow(int id, bool enabled) {
  if (!Find(id)) return;
  At(id).enabled = enabled;
  face_.EnableControl(id, enabled);
  if (RefocusesUpdate(id)) FocusFollows();
}

void WindowShell::PictureNow(int id, int number) {
  const ControlPlacement* placement = FindPlacement(id);
  if (!placement || placement->kind != ControlKind::kPicture) return;
  At(id).picture = number;
  face_.SetControlPicture(id, number);
  // The words in the picture are its name for assistive technology.
  face_.SetControlName(id, res::PictureText(number));
  if (IsPercentage(id)) NamePercentage();
}

void WindowShell::NamePercentage() {
  // The percent sign carries the whole figure for assistive technology.
  face_.SetControlName(kIdcPercent, PercentageName([this](int id) -> std::optional<int> {
                         if (!Visible(id)) return std::nullopt;
                         return Picture(id);
                       }));
}

void WindowShell::FocusFollows() {
  for (int id : {kIdcUpdate, kIdcChoose}) {
    if (Visible(id) && Enabled(id)) {
      face_.Focus(id);
      return;
    }
  }
  const int focused = face_.FocusedControl();
  // Only a button is the keyboard's to be on: a toolkit may leave the focus on a picture when the
  // button it was on goes (Windows' dialogs move it to the next control, whatever it is).
  const ControlPlacement* on = FindPlacement(focused);
  const bool gone = !on || on->kind != ControlKind::kButton || !Visible(focused) || !Enabled(focused);
  if (gone && Visible(kIdcExit) && Enabled(kIdcExit)) face_.Focus(kIdcExit);
}

void WindowShell::Show(int id, bool visible) {
  Post([this, id, visible] { ShowNow(id, visible); });
}

void WindowShell::Enable(int id, bool enabled) {
  Post([this, id, enabled] { EnableNow(id, enabled); });
}

void WindowShell::SetText(int id, std::string_view text) {
  Post([this, id, text = std::string(text)] {
    if (!Find(id)) return;
    At(id).text = text;
    face_.SetControlText(id, text);
  });
}

void WindowShell::SetDescription(int id, std::string_view text) {
  Post([this, id, text = std::string(text)] {
    if (!Find(id)) return;
    At(id).description = text;
    face_.SetControlDescription(id, text);
  });
}

void WindowShell::SetPicture(int id, int bitmap) {
  Post([this, id, bitmap] { PictureNow(id, bitmap); });
}

void WindowShell::SetProgressRange(int id, int low, int high) {
  Post([this, id, low, high] {
    if (id == kIdcProgress) face_.SetProgressRange(low, high);
  });
}

void WindowShell::SetProgress(int id, int position) {
  Post([this, id, position] {
    if (id == kIdcProgress) face_.SetProgressValue(position);
  });
}

void WindowShell::SetTitle(std::string_view title) {
  Post([this, title = std::string(title)] { face_.SetWindowTitle(title); });
}

void WindowShell::BringToFront() {
  Post([this] { face_.Raise(); });
}

void WindowShell::Beep() {
  Post([this] { face_.Beep(); });
}

void WindowShell::RefreshCursor() {
  Post([] {});  // the drain follows the driver after each task
}

void WindowShell::MessageBox(std::string_view text, std::string_view caption) {
  auto show = [this, text = std::string(text), caption = std::string(caption)] {
    face_.ShowMessage(text, caption);
  };
  if (std::this_thread::get_id() != thread_) {
    Post(std::move(show));
    return;
  }
  Drain();
  show();
}

// ---- the inputs ----

void WindowShell::Shown(int clientWidth, int clientHeight) {
  if (firstShown_ || ended_) return;
  firstShown_ = true;
  if (!driver_) return;
  driver_->OnInitDialog(clientWidth, clientHeight);
  // The rest of the first showing runs once the window is up, so that a message box it opens
  // stands over the window rather than before it.
  Post([this] {
    if (driver_ && !ended_) driver_->OnShowWindow();
  });
  if (choose_ && !chooserAvailable_) {
    Post([this] { face_.ShowMessage(std::string(kNoWebHidText), std::string(kNoWebHidCaption)); });
  }
  // The simulated controller comes a moment after the window, so that the waiting screen is seen
  // first. A controller that cannot be plugged in says why in the trace; the window keeps waiting.
  if (plug_) {
    face_.After(kSimulatedPlugDelayMs, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (auto a = alive.lock(); a && *a && !ended_) plug_();
    });
  }
}

KeyContext WindowShell::Context() const {
  return {CommandPending(), Visible(kIdcUpdate) && Enabled(kIdcUpdate), static_cast<bool>(plug_),
          !ReasonBox().empty(), UpdateRunning()};
}

bool WindowShell::TakesKey(WindowKey key) const {
  return !ended_ && ActOnKey(key, Context()) != KeyAction::kPassOn;
}

bool WindowShell::Key(WindowKey key) {
  if (ended_) return false;
  return Carry(ActOnKey(key, Context()),
               {[this] { PressUpdate(); }, [this] { Cancel(); }, [this] { unplug_(); }, [this] { plug_(); },
                [this] { ShowReason(); }});
}

void WindowShell::ShowReason() {
  const std::string reason = ReasonBox();
  if (!reporter_ || !driver_ || !driver_->LastUpdateFailed()) {
    face_.ShowMessage(reason, std::string(kReasonCaption));
    return;
  }
  face_.Ask(reason + "\n\n" + std::string(kWriteReportQuestion), [this, alive = std::weak_ptr<bool>(alive_)](bool yes) {
    if (auto a = alive.lock(); a && *a && yes) WriteReport();
  });
}

void WindowShell::WriteReport() {
  if (reportRunning_) return;
  if (reporting_.joinable()) reporting_.join();
  reportRunning_ = true;
  reporting_ = std::thread([this, post = Poster(), write = reporter_] {
    std::string told = write();
    post([this, told = std::move(told)] {
      reportRunning_ = false;
      face_.ShowMessage(told, std::string(kReportCaption));
    });
  });
}

bool WindowShell::SwallowsClick() const { return SwallowsClicks(CommandPending()); }

void WindowShell::Click(int id) {
  if (ended_ || SwallowsClick()) return;
  if (id == kIdcUpdate) PressUpdate();
  if (id == kIdcExit) Exit();
  if (id == kIdcChoose && choose_ && Visible(kIdcChoose)) choose_();
}

void WindowShell::PressUpdate() {
  // Only while it shows and can be pressed: a click that a toolkit delivered late does nothing.
  if (driver_ && Visible(kIdcUpdate) && Enabled(kIdcUpdate)) driver_->OnUpdate();
}

void WindowShell::Exit() {
  if (!Visible(kIdcExit)) return;
  if (driver_) driver_->OnExit();
  EndWindow();
}

void WindowShell::Cancel() {
  // Like a dialog's cancel: the worker ends as with Exit, without the close command's disconnect.
  if (driver_) driver_->OnExit();
  EndWindow();
}

bool WindowShell::CloseCommand() {
  if (ended_) return true;
  switch (model_.OnCloseCommand(UpdateRunning())) {
    case WindowModel::Close::kIgnore:
      return false;
    case WindowModel::Close::kNow:
      CloseNow();
      return true;
    case WindowModel::Close::kAsk:
      face_.Ask(std::string(kCloseQuestion), [this, alive = std::weak_ptr<bool>(alive_)](bool yes) {
        auto a = alive.lock();
        if (!a || !*a) return;
        if (model_.Answered(yes) && !ended_) CloseNow();
      });
      return ended_;
  }
  return false;
}

void WindowShell::CloseNow() {
  if (driver_) {
    driver_->OnSysClose();
    driver_->OnClose();
  }
  EndWindow();
}

void WindowShell::Leave() {
  if (ended_) return;
  if (model_.Asking()) face_.WithdrawQuestion();
  CloseNow();
}

void WindowShell::Interrupt() {
  // As a close answered Yes: a running update stops with the closing packet, told as interrupted.
  Leave();
}

void WindowShell::EndWindow() {
  if (ended_) return;
  ended_ = true;
  face_.End();
}

}  // namespace veltisp::app
