// CVeltISPDlg: the update driver behind the window and the command line.
//
// A façade with the names the windows have always called (OnUpdate, OnConnect, Disconnect,
// PlaceCommand, ...). It owns the connection (the report transport and the device path) and moves
// the screen between its states (Waiting, Connected, Updating, Succeeded, Failed) through the
// Controls interface only; the update job (app/update_job.h) owns the worker thread and the one
// command slot; the chip steps own the flash programmer. It knows nothing of Qt: the window and
// veltisp-cli each host one instance and forward their inputs (buttons, close commands, device
// notices) to it.
//
// Threads: every On* operation, PlaceCommand from OnUpdate, OnConnect and Disconnect run on the
// host's user-interface thread. The worker thread runs the update command and its ending steps,
// and after a failure holds the command. The hand-over between them is the job's command state.
//
// A session (app/session) hosts one driver.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/screen_presenter.h"
#include "app/update_job.h"
#include "btflash/flash_display.h"
#include "btflash/flash_programmer.h"
#include "btflash/lod_types.h"
#include "base/status.h"
#include "btflash/report_port.h"
#include "link/hid.h"
#include "link/transport.h"

namespace veltisp {
class Clock;
namespace btflash {
class LodLines;
}
}  // namespace veltisp

namespace veltisp::app {

class CVeltISPDlg;

// The update command, announced as "To do CMD_UPDATE_APROM".
constexpr uint32_t kCmdUpdateAprom = 0xA0;

// The chip-facing steps of the update command: identification and programming. The real ones
// speak to the chip through the driver's reports; tests stand them in.
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;
  // Reads the chip's identification word; ok when the chip takes an image of `family`, kRefused
  // with the chip's number when it does not, the read's own kind when the word could not be read.
  virtual Status CheckChipFamily(uint8_t family) = 0;
  // Programs `blocks` in order; how that ended (ProgramOutcome: which step failed and why).
  virtual btflash::ProgramOutcome ProgramFlash(std::span<const btflash::LodBlock> blocks) = 0;
  // The identification word of the last successful read, if any.
  virtual std::optional<uint32_t> ChipId() const = 0;
};

// How far an update command came before it ended.
enum class UpdateStep {
  kStart,        // before the image was looked at: refused, not started, or the link went first
  kImage,        // the image could not be used
  kChipCheck,    // identifying the chip
  kProgramming,  // ProgramFlash ran
};

// How one update command ended, for the command line and the log.
struct UpdateOutcome {
  bool success = false;
  std::optional<int> code;          // ProgramFlash's result, when programming was reached
  std::string reason;               // empty on success; the status's message otherwise
  std::optional<uint32_t> chipId;   // the identification word, when it was read
  UpdateStep step = UpdateStep::kStart;  // where it ended
  Status status;                    // ok on success; the failure's kind and words otherwise

  // Ends the outcome as a failure at `where`, for the reason `why` gives.
  void Fail(UpdateStep where, Status why) {
    success = false;
    step = where;
    reason = why.message();
    status = std::move(why);
  }
};

// One thing a host may want to hear about: the screen moved to another state, the update's
// percentage moved, the update has been waiting a while for the controller (or no longer is), or
// an update command ended (exactly once per command placed).
struct DriverEvent {
  enum class Kind { State, Progress, Ended, Waiting };
  Kind kind = Kind::State;
  ScreenState state = ScreenState::Waiting;  // Kind::State
  int percent = 0;                           // Kind::Progress, 0..100
  UpdateOutcome outcome;                     // Kind::Ended
  // Kind::Waiting: the update has had no report for link::kQuietNoticeMs and waits at most this
  // much longer; 0 when reports come again.
  uint32_t waitLeftMs = 0;
};

class CVeltISPDlg final {
 public:
  // `controls`, `backend` and `clock` must outlive the driver. `projectPath` is the command line's
  // file name, or empty.
  CVeltISPDlg(Controls& controls, link::HidBackend& backend, Clock& clock,
              std::string projectPath = {});
  ~CVeltISPDlg();
  CVeltISPDlg(const CVeltISPDlg&) = delete;
  CVeltISPDlg& operator=(const CVeltISPDlg&) = delete;

  // ---- host wiring (before OnShowWindow) ----
  // Runs a task on the user-interface thread, after the tasks posted before it. Device notices
  // arrive on a backend thread and come to OnDeviceChange through this.
  void SetUiPoster(std::function<void(std::function<void()>)> poster);
  // The image to write and its block check table; the embedded image by default. `testData`: the
  // image is not firmware (as the built-in placeholder), so real controllers are refused it.
  void SetImage(const btflash::LodLines* image, const std::vector<uint32_t>* blockChecks,
                bool testData = false);
  // Lets test firmware through to real controllers (--allow-test-firmware).
  void SetTestFirmwareAllowed(bool allowed) { m_allowTestFirmware = allowed; }
  // Why this driver will not write its image into the controllers its backend reaches, or empty
  // when it will (see app/test_firmware.h).
  std::string WriteRefusal() const;
  // Replaces the chip steps (tests); the driver's own speak to the chip through its reports.
  void SetUpdateSteps(std::unique_ptr<UpdateSteps> steps);
  // Hears every DriverEvent, on the thread that caused it: the worker thread for an update's
  // progress and ending, the user-interface thread for connecting and disconnecting (which also
  // ends, as a failure, a command the worker never took). Events come in the order they happened:
  // each is sent in the same step as the control changes it stands for.
  void SetEventSink(std::function<void(const DriverEvent&)> sink);
  // Restricts FindController to the device at `path` (veltisp-cli --device).
  void SetRequiredDevicePath(std::string path) { m_requiredPath = std::move(path); }

  // ---- window life (user-interface thread) ----
  void OnInitDialog(int clientWidth, int clientHeight);
  void OnShowWindow();  // the first showing: worker, notices, "PATH:", project check, OnConnect
  // The pieces of the first showing that a host without a window (veltisp-cli) uses on its own.
  void StartWorker();
  void StartNotices();  // needs SetUiPoster
  void OnUpdate();      // the Update button
  void OnExit();        // the Exit button; the host then ends the window
  void OnClose();       // the window is being closed
  void OnSysClose();    // title-bar close, system menu, Alt+F4: disconnects first
  void OnDeviceChange(const link::DeviceNotice& notice);
  void OnConnect();
  void Disconnect();
  bool PlaceCommand(uint32_t code);
  bool FindController();
  // Stops the worker and joins it, ending any exchange in progress at once (no closing packet).
  // Stops device notices. Idempotent; the destructor calls it.
  void Shutdown();

  // ---- state for the host ----
  // A command is placed, running, or held after a failure.
  bool IsCommandPending() const { return m_job.State() != CommandState::kIdle; }
  // An update is running (placed or taken, not held after a failure): closing needs confirmation.
  bool IsUpdateRunning() const;
  bool IsConnected() const { return m_connected.load(std::memory_order_acquire); }
  // The worker loops while this holds; OnExit, OnClose and Shutdown end it.
  bool IsWorkerRunning() const { return m_job.IsWorkerRunning(); }
  // A failed update holds its command until the controller is unplugged.
  bool IsFailureHeld() const { return m_job.State() == CommandState::kHeld; }
  // The controller is attached: found or arrived, and not reported removed.
  bool IsControllerPresent() const { return m_transport.ControllerPresent(); }
  const std::string& DevicePath() const { return m_devicePath; }
  // Why the last search found the controller but could not open it (kPermission, with a message
  // for a person); ok when it opened or when none was seen.
  const Status& OpenStatus() const { return m_openStatus; }
  link::ReportTransport& Transport() { return m_transport; }
  // One pass of the worker loop; the worker thread repeats it. Tests call it directly.
  void WorkerPass();

  // ---- the controller, for the chip protocol (worker thread) ----
  // The opened controller's reports, with the time-out of the running command.
  btflash::ReportPort& Port() { return m_port; }
  Clock& GetClock() { return m_clock; }
  // The programmer's progress as the bar and the percentage's digit pictures (worker thread).
  btflash::FlashDisplay& Display() { return m_display; }

 private:
  UpdateOutcome RunUpdateCommand();
  void EndCommand(const UpdateOutcome& outcome);
  void Tell(DriverEvent event);
  void TellState(ScreenState state);
  void TellProgress(int percent);
  void ShowAndEnable(int id);
  // Puts the screen into `state` through the presenter and tells the host, in one step.
  void Present(ScreenState state, ScreenFailure failure = {});
  // The checks PlaceCommand makes before a command may be placed, with their trace lines.
  bool MayPlaceCommand() const;
  // Worker thread, once its command is over: connects a controller that arrived meanwhile.
  void ConnectWaitingArrival();

  // What the worker shows of a command: its start, its progress and its ending. Each runs under
  // m_presentMutex and only while the window is still connected to the controller the command
  // started on, so that none of it lands on the waiting screen Disconnect has put up (the worker
  // learns of an unplug at its next exchange, which may well be after Disconnect has drawn).
  void ShowUpdateStarted();
  void ShowSucceeded();
  void ShowFailed(FailureCategory category, const std::string& reason);
  // The transport's quiet watch: a read of the update has waited a while, or a report came again.
  void OnQuiet(uint32_t waitLeftMs);
  template <class Show>
  void PresentForCommand(Show&& show);

  // What Port() does: the transport's reads and writes, and whether the command's link is up.
  Status WriteReport(const btflash::Report& report);
  Status ReadReport(btflash::Report& report, uint32_t limitMs);
  bool LinkUp() const;
  class CommandPort final : public btflash::ReportPort {
   public:
    explicit CommandPort(CVeltISPDlg& dlg) : dlg_(dlg) {}
    using btflash::ReportPort::ReadReport;
    Status WriteReport(const btflash::Report& report) override { return dlg_.WriteReport(report); }
    Status ReadReport(btflash::Report& report, uint32_t limitMs) override {
      return dlg_.ReadReport(report, limitMs);
    }
    bool LinkUp() const override { return dlg_.LinkUp(); }

   private:
    CVeltISPDlg& dlg_;
  };

  // What Display() shows: the bar and the percentage's digit pictures.
  void ShowProgress(int percent);
  void ShowCompleted();
  class ProgressDisplay final : public btflash::FlashDisplay {
   public:
    explicit ProgressDisplay(CVeltISPDlg& dlg) : dlg_(dlg) {}
    void ShowProgress(int percent) override { dlg_.ShowProgress(percent); }
    void ShowCompleted() override { dlg_.ShowCompleted(); }

   private:
    CVeltISPDlg& dlg_;
  };

  Controls& m_controls;
  ScreenPresenter m_presenter{m_controls};
  ProgressDisplay m_display{*this};
  CommandPort m_port{*this};
  link::HidBackend& m_backend;
  Clock& m_clock;

  std::string m_projectPath;
  std::string m_devicePath;  // the opened controller; removal notices match it
  std::atomic<bool> m_connected{false};
  // The percentage's pictures shown so far in this update: 0 none, 1 units and sign, 2 tens too.
  // Worker thread only.
  int m_digitsShown = 0;
  link::ReportTransport m_transport;  // holds the device handle (m_hDevice)
  std::unique_ptr<UpdateSteps> m_steps;
  // The image SetImage gave, parsed there once; the built-in one when empty.
  std::optional<Result<btflash::LodImage>> m_image;
  const std::vector<uint32_t>* m_blockChecks = nullptr;
  std::function<void(std::function<void()>)> m_postToUi;
  std::function<void(const DriverEvent&)> m_events;
  std::string m_requiredPath;
  Status m_openStatus;
  // Makes "still connected?" and the control changes that follow one step against Disconnect.
  // Held only while control changes are queued, never across an exchange with the controller.
  mutable std::mutex m_presentMutex;
  uint32_t m_connection = 0;         // counts Disconnects; guarded by m_presentMutex
  uint32_t m_commandConnection = 0;  // m_connection when the running command started (worker)
  bool m_noticesStarted = false;
  bool m_imageIsTestData = false;
  bool m_allowTestFirmware = false;
  // The connected controller is one this build will not write (UI thread).
  bool m_writeRefused = false;
  // A controller arrived while the worker still held a command on a link that had gone: it is
  // connected once that command has delivered its outcome, never under it.
  std::atomic<bool> m_arrivalWaiting{false};
  // Set while the window lives; notices posted to the user-interface thread check it so that one
  // that arrives after Shutdown does nothing.
  std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
  // The worker and the command slot. Last, so that it goes first, should Shutdown not have run.
  UpdateJob m_job;
};

}  // namespace veltisp::app
