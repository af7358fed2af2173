#include "app/session/session.h"

#include "base/trace.h"

namespace veltisp::app {
namespace {

// The screen of a host without a window: nothing to draw, since the host follows the events. A
// message meant for a box goes to the log.
class NoControls final : public Controls {
 public:
  void Show(int, bool) override {}
  void Enable(int, bool) override {}
  void SetText(int, std::string_view) override {}
  void SetDescription(int, std::string_view) override {}
  void SetPicture(int, int) override {}
  void SetProgressRange(int, int, int) override {}
  void SetProgress(int, int) override {}
  void SetTitle(std::string_view) override {}
  void BringToFront() override {}
  void Beep() override {}
  void RefreshCursor() override {}
  void MessageBox(std::string_view text, std::string_view caption) override {
    TraceLine(std::string(caption) + ": " + std::string(text));
  }
};

}  // namespace

std::unique_ptr<Session> Session::Open(const SessionSetup& setup, Clock& clock, Controls* controls,
                                       UiPoster post, std::string& error) {
  std::unique_ptr<Session> session(new Session());
  if (!OpenDevices(setup.devices, clock, session->devices_, error)) return nullptr;
  if (!controls) {
    session->noControls_ = std::make_unique<NoControls>();
    controls = session->noControls_.get();
  }
  session->driver_ =
      std::make_unique<CVeltISPDlg>(*controls, *session->devices_.backend, clock, setup.projectPath);
  CVeltISPDlg& driver = *session->driver_;
  if (!setup.requiredDevicePath.empty()) driver.SetRequiredDevicePath(setup.requiredDevicePath);
  driver.SetUiPoster(post);
  // Every event goes through the user-interface queue, also one raised on that thread: the queue's
  // order is then the order in which the driver raised them.
  Session* self = session.get();
  std::weak_ptr<std::atomic<bool>> alive = session->alive_;
  driver.SetEventSink([self, alive, post](const DriverEvent& event) {
    post([self, alive, event] {
      auto a = alive.lock();
      if (!a || !a->load(std::memory_order_acquire)) return;
      for (auto& listener : self->listeners_) listener(event);
    });
  });
  return session;
}

Session::~Session() {
  alive_->store(false, std::memory_order_release);
  if (driver_) driver_->Shutdown();
}

void Session::Listen(std::function<void(const DriverEvent&)> listener) {
  listeners_.push_back(std::move(listener));
}

}  // namespace veltisp::app
