// One controller session as every front end hosts it: the devices opened from the device options,
// the update driver on them, and the driver's events delivered on the host's user-interface thread.
//
// The window passes itself as the controls and draws what the driver tells it by control id; a host
// without a window (veltisp-cli) passes no controls and follows the events instead. Either way the
// host forwards its inputs to Driver() and runs the tasks the session posts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/session/devices.h"
#include "app/session/kept_captures.h"
#include "app/session/ui_poster.h"
#include "base/status.h"
#include "app/veltisp_dlg.h"

namespace veltisp {
class Clock;
}

namespace veltisp::app {

struct SessionSetup {
  DeviceOptions devices;
  std::string projectPath;         // the window's project file argument, or empty
  std::string requiredDevicePath;  // only this controller (veltisp-cli --device), or empty
  std::string captureFolder;       // where each update's capture is kept (kept_captures.h), or empty
};

class Session {
 public:
  // Opens the devices and makes the driver. `controls` may be null (no window); `clock` must outlive
  // the session; `post` keeps the contract in ui_poster.h. When the devices cannot be opened, the
  // status says why in one line for a person.
  static Result<std::unique_ptr<Session>> Open(const SessionSetup& setup, Clock& clock,
                                               Controls* controls, UiPoster post);
  // A session without a window on the controller at `path` of a backend the host keeps, which
  // several sessions may share. Its driver looks only at `path` and starts no device notices of its
  // own: the host forwards the ones for it to Driver().OnDeviceChange.
  static std::unique_ptr<Session> OnBackend(link::HidBackend& backend, const std::string& path,
                                            Clock& clock, UiPoster post, bool allowTestFirmware = false,
                                            const std::string& captureFolder = {});
  // A session with a window on a backend the host makes itself (the web page's WebHID link or its
  // in-process simulated controller), which the session then owns. Device notices start with the
  // driver, as in Open.
  static std::unique_ptr<Session> Host(std::unique_ptr<link::HidBackend> backend, Clock& clock,
                                       Controls* controls, UiPoster post, bool allowTestFirmware = false);
  // Shuts the driver down (the worker joined, notices stopped), then lets go of the devices.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CVeltISPDlg& Driver() { return *driver_; }
  // The devices the driver looks at.
  link::HidBackend& Backend() { return *backend_; }
  // The (first) emulated controller behind --simulate, or null.
  SimulatedController* Simulated() {
    return devices_.simulated.empty() ? nullptr : devices_.simulated.front().get();
  }

  // Adds a listener for every driver event. Listeners run on the user-interface thread, in the
  // order the events happened, as the driver tells them, and never once the session is being
  // shut down. Add them before the driver starts (OnShowWindow).
  void Listen(std::function<void(const DriverEvent&)> listener);

  // Every report written or read, beside the kept capture (update --capture FILE). Set it before
  // the driver starts.
  void TapReports(UpdateRecorder::ReportTap tap) { recorder_->SetTap(std::move(tap)); }
  // The kept captures of this session's updates.
  const UpdateRecorder& Recorder() const { return *recorder_; }

 private:
  Session() = default;
  void MakeDriver(link::HidBackend& backend, Clock& clock, Controls* controls, const UiPoster& post,
                  const std::string& projectPath, const std::string& requiredPath,
                  const std::string& captureFolder);

  Devices devices_;
  link::HidBackend* backend_ = nullptr;
  std::unique_ptr<Controls> noControls_;  // stands in for the window when there is none
  std::unique_ptr<UpdateRecorder> recorder_;  // before the driver, which reports to it, and so gone after it
  std::unique_ptr<CVeltISPDlg> driver_;
  std::vector<std::function<void(const DriverEvent&)>> listeners_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace veltisp::app
