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

Result<std::unique_ptr<Session>> Session::Open(const SessionSetup& setup, Clock& clock,
                                                Controls* controls, UiPoster post) {
  std::unique_ptr<Session> session(new Session());
  if (Status opened = OpenDevices(setup.devices, clock, session->devices_); !opened.ok()) {
    return opened;
  }
  session->MakeDriver(*session->devices_.backend, clock, controls, post, setup.projectPath,
                      setup.requiredDevicePath, setup.captureFolder);
  session->driver_->SetTestFirmwareAllowed(setup.devices.allowTestFirmware);
  return session;
}

std::unique_ptr<Session> Session::OnBackend(link::HidBackend& backend, const std::string& path,
                                            Clock& clock, UiPoster post, bool allowTestFirmware,
                                            const std::string& captureFolder) {
  std::unique_ptr<Session> session(new Session());
  session->MakeDriver(backend, clock, nullptr, post, {}, path, captureFolder);
  session->driver_->SetTestFirmwareAllowed(allowTestFirmware);
  return session;
}

std::unique_ptr<Session> Session::Host(std::unique_ptr<link::HidBackend> backend, Clock& clock,
                                       Controls* controls, UiPoster post, bool allowTestFirmware) {
  std::unique_ptr<Session> session(new Session());
  session->devices_.backend = std::move(backend);
  session->MakeDriver(*session->devices_.backend, clock, controls, post, {}, {}, {});
  session->driver_->SetTestFirmwareAllowed(allowTestFirmware);
  return session;
}

void Session::MakeDriver(link::HidBackend& backend, Clock& clock, Controls* controls, const UiPoster& post,
                         const std::string& projectPath, const std::string& requiredPath,
                         const std::string& captureFolder) {
  backend_ = &backend;
  recorder_ = std::make_unique<UpdateRecorder>(captureFolder);
  if (!controls) {
    noControls_ = std::make_unique<NoControls>();
    controls = noControls_.get();
  }
  driver_ = std::make_unique<CVeltISPDlg>(*controls, backend, clock, projectPath);
  if (!requiredPath.empty()) driver_->SetRequiredDevicePath(requiredPath);
  driver_->SetUiPoster(post);
  UpdateRecorder* recorder = recorder_.get();
  driver_->SetCapture(
      [recorder](bool written, const uint8_t* data, size_t len) { recorder->Report(written, data, len); });
  // The driver tells its events on the user-interface thread as they happen, so the listeners hear
  // them there directly, in that order. Whatever a listener asks of the driver then (a host that
  // lets go of the controller once its update has ended) is carried out before any later event,
  // such as a controller that arrived meanwhile.
  driver_->SetEventSink([this, recorder](const DriverEvent& event) {
    // The update's first report follows its "updating" state, so the new capture opens here.
    if (event.kind == DriverEvent::Kind::State && event.state == ScreenState::Updating) recorder->Started();
    if (event.kind == DriverEvent::Kind::Ended) recorder->Ended(event.outcome);
    if (event.kind == DriverEvent::Kind::Waiting && event.waitStarted) recorder->Quiet();
    if (!alive_->load(std::memory_order_acquire)) return;
    for (auto& listener : listeners_) listener(event);
  });
}

Session::~Session() {
  alive_->store(false, std::memory_order_release);
  if (driver_) driver_->Shutdown();
  // After the driver's last report (the closing packet).
  if (recorder_) recorder_->Close();
}

void Session::Listen(std::function<void(const DriverEvent&)> listener) {
  listeners_.push_back(std::move(listener));
}

}  // namespace veltisp::app
