// CVeltISPDlg: the update driver behind the window and the command line.
//
// A façade with the names the windows have always called (OnUpdate, OnConnect, Disconnect,
// PlaceCommand, ...), each a thin call into one state machine for the controller's connection and
// the update command (app/connection_machine.h: one table from state and event to the next state
// and its effects). The driver carries out those effects: it opens the controller (each opening a
// report transport of its own), lets go of it, hands the update command to the worker
// (app/update_worker.h) bound to that one connection, and puts the screen into each state through
// the screen presenter. It knows nothing of Qt: the window and veltisp-cli each host one instance
// and forward their inputs (buttons, close commands, device notices) to it.
//
// Threads: every public operation runs on the host's user-interface thread, and so does the
// machine: an event that arrives while another is being carried out waits for it to end. The
// worker thread runs only the protocol, against the port of the connection its command was
// placed on; it posts its progress and its outcome to the user-interface thread as events. A
// device's own hang-up watch and the backend's notices are posted there too. Nothing of the
// decision whether an update passed waits for that thread: the link answers it itself
// (ReportTransport::Alive).
//
// A session (app/session) hosts one driver.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/screen_presenter.h"
#include "app/connection_machine.h"
#include "app/update_worker.h"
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
// an update command ended (exactly once per command placed). Told on the user-interface thread,
// in the order they happened.
struct DriverEvent {
  enum class Kind { State, Progress, Ended, Waiting };
  Kind kind = Kind::State;
  ScreenState state = ScreenState::Waiting;  // Kind::State
  int percent = 0;                           // Kind::Progress, 0..100
  UpdateOutcome outcome;                     // Kind::Ended
  // Kind::Waiting: the update has had no report for link::kQuietNoticeMs and waits at most this
  // much longer (told again each time the whole seconds go down); 0 when reports come again.
  uint32_t waitLeftMs = 0;
  bool waitStarted = false;  // Kind::Waiting: the first notice of this wait
};

class CVeltISPDlg final {
 public:
  // Makes the chip steps of one update command, bound to that command's port and progress display
  // (both outlive the steps).
  using StepsFactory =
      std::function<std::unique_ptr<UpdateSteps>(btflash::ReportPort& port, btflash::FlashDisplay& display)>;

  // `controls`, `backend` and `clock` must outlive the driver. `projectPath` is the command line's
  // file name, or empty.
  CVeltISPDlg(Controls& controls, link::HidBackend& backend, Clock& clock,
              std::string projectPath = {});
  ~CVeltISPDlg();
  CVeltISPDlg(const CVeltISPDlg&) = delete;
  CVeltISPDlg& operator=(const CVeltISPDlg&) = delete;

  // ---- host wiring (before OnShowWindow) ----
  // Runs a task on the user-interface thread, after the tasks posted before it (ui_poster.h's
  // contract). The worker's progress and outcome, device notices and hang-ups come through it.
  // Without one, tasks run at once on the thread that posts them (tests that drive the worker by
  // hand on their own thread).
  void SetUiPoster(std::function<void(std::function<void()>)> poster);
  // The image to write and its block check table; the embedded image by default. `testData`: the
  // image is not firmware (as the built-in placeholder), so real controllers are refused it.
  void SetImage(const btflash::LodLines* image, const std::vector<uint32_t>* blockChecks,
                bool testData = false);
  // The host is the web page: what the window says speaks of the page (a refusal names no
  // program options; the update's line says that leaving the page stops it).
  void SetWordsForPage(bool page) {
    m_wordsForPage = page;
    m_presenter.SetForPage(page);
  }
  // Lets test firmware through to real controllers (--allow-test-firmware).
  void SetTestFirmwareAllowed(bool allowed) { m_allowTestFirmware = allowed; }
  // Why this driver will not write its image into the controllers its backend reaches, or empty
  // when it will (see app/test_firmware.h).
  std::string WriteRefusal() const;
  // Replaces the chip steps (tests); the driver's own speak to the chip through the command's port.
  void SetUpdateSteps(StepsFactory steps);
  // Hears every DriverEvent, on the user-interface thread, as it happens. The sink may call back
  // into the driver: what it asks for is carried out once the event it hears has been.
  void SetEventSink(std::function<void(const DriverEvent&)> sink);
  // Sees every report written or read on every connection (ReportTransport::SetCapture).
  void SetCapture(std::function<void(bool written, const uint8_t* data, size_t len)> capture);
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
  // Connects the controller when none is, and disconnects when one is (the toggle an arrival
  // notice runs).
  void OnConnect();
  // Lets go of the controller: the closing packet while the link is usable, then the handle
  // closed; a running update then ends as a failure.
  void Disconnect();
  bool PlaceCommand(uint32_t code);
  // Ends the machine (closed), cuts the link without a closing packet (a system close has sent it
  // through Disconnect), joins the worker and tells the outcome of a command it was still running.
  // Stops device notices. Idempotent; the destructor calls it.
  void Shutdown();

  // ---- state for the host (user-interface thread) ----
  ConnectionState State() const { return m_state.load(std::memory_order_acquire); }
  // A command is running, or held after a failure.
  bool IsCommandPending() const;
  // An update is running (not held after a failure): closing needs confirmation.
  bool IsUpdateRunning() const { return State() == ConnectionState::kUpdating; }
  // A controller is connected (in any state from connected to held).
  bool IsConnected() const;
  // The worker takes commands until OnExit, OnClose or Shutdown.
  bool IsWorkerRunning() const { return m_worker.Running(); }
  // A failed update holds its command until the controller is unplugged.
  bool IsFailureHeld() const { return State() == ConnectionState::kHeld; }
  // The last update failed and none has started since (held, or waiting for the controller again).
  bool LastUpdateFailed() const { return IsFailureHeld() || m_unfinished; }
  // The controller is attached as the notices tell: found or arrived, and not reported removed.
  bool IsControllerPresent() const { return m_controllerPresent; }
  const std::string& DevicePath() const { return m_devicePath; }
  // Why the last search found a controller but could not open it (kPermission, or kIo with the
  // backend's words), for a person; ok when it opened or when none was seen.
  const Status& OpenStatus() const { return m_openStatus; }
  // Where device notices come from (for a person), or empty when the system gives none: then an
  // unplug is seen by the link's own hang-up watch alone.
  const std::string& NoticeSource() const { return m_noticeSource; }
  // The connected controller's link, or null.
  link::ReportTransport* Link() { return m_link.get(); }
  // Runs a command handed to the worker on the calling thread, when no worker thread was started.
  // Tests drive the worker by hand with it.
  void WorkerPass() { (void)m_worker.RunGivenHere(); }

  // ---- the controller outside an update (user-interface thread) ----
  // The connected controller's reports, with the time-out of a command other than the update's
  // (veltisp-cli info reads the chip through it while no command runs).
  btflash::ReportPort& Port() { return m_port; }
  Clock& GetClock() { return m_clock; }

  // The reports of one connection as the chip protocol sees them: a port bound to that link for
  // good, with the read time-out of the command it serves. Up only while the link says it is.
  class LinkPort final : public btflash::ReportPort {
   public:
    LinkPort() = default;
    LinkPort(std::shared_ptr<link::ReportTransport> link, bool updateCommand)
        : link_(std::move(link)), update_(updateCommand) {}
    using btflash::ReportPort::ReadReport;
    Status WriteReport(const btflash::Report& report) override;
    Status ReadReport(btflash::Report& report, uint32_t limitMs) override;
    bool LinkUp() const override;

   private:
    std::shared_ptr<link::ReportTransport> link_;
    bool update_ = false;
  };

 private:
  // One event for the machine, with what it carries.
  struct Happening {
    explicit Happening(ConnectionEvent e = ConnectionEvent::kArrival) : event(e) {}
    ConnectionEvent event;
    std::string name;         // kArrival: the notice's interface name
    uint64_t command = 0;     // the worker's events: the command they belong to
    int percent = 0;          // kProgress
    bool completed = false;   // kProgress: the end of the image confirmed
    uint32_t waitLeftMs = 0;  // kQuiet
    UpdateOutcome outcome;    // kPassed, kFailed
  };

  // Feeds `happening` to the machine, and then every event raised meanwhile, in order.
  void Raise(Happening happening);
  void Raise(ConnectionEvent event) { Raise(Happening{event}); }
  void Carry(const Happening& happening);
  // Posts `happening` from another thread to the user-interface thread.
  void PostFromElsewhere(Happening happening);
  // The worker's outcome, taken once: by its posted task, or by Shutdown after the join.
  void TakeOutcome();

  // The effects (connection_machine.h).
  bool FindController();  // kSearch: opens the first controller; the new link and its watch
  void LetGo();           // kLetGo
  void Place();           // kPlace
  void EndCommand(const UpdateOutcome& told, bool held);
  void StopWorker();  // kStopWorker, and the Exit button
  // Ends `command` as a failure that never reached the chip, for `why`.
  void EndUnstarted(uint64_t command, std::string why);
  void Present(ScreenState state, ScreenFailure failure = {});
  void Tell(DriverEvent event);

  // The update command, on the worker: image, chip check, programming, against `port`. Reads
  // nothing the user-interface thread writes: what may change is handed in.
  UpdateOutcome RunUpdateCommand(btflash::ReportPort& port, btflash::FlashDisplay& display,
                                 const std::string& path, const std::string& refusal,
                                 const StepsFactory& makeSteps);

  Controls& m_controls;
  ScreenPresenter m_presenter{m_controls};
  link::HidBackend& m_backend;
  Clock& m_clock;
  std::string m_projectPath;

  // Machine state; written on the user-interface thread only (atomic so that any reader is safe).
  std::atomic<ConnectionState> m_state{ConnectionState::kWaiting};
  std::deque<Happening> m_raised;  // raised while another event was being carried out
  bool m_carrying = false;
  bool m_arrivalDeferred = false;  // kDeferArrival, until kSearchDeferred

  // The connection: its link (a transport of its own, shared with a command running on it), its
  // path and its number; all user-interface thread.
  std::shared_ptr<link::ReportTransport> m_link;
  LinkPort m_port;
  std::string m_devicePath;  // the opened controller; removal notices match it
  uint64_t m_connection = 0;  // counts openings; a hang-up names the one it belongs to
  bool m_controllerPresent = false;
  Status m_openStatus;
  std::string m_requiredPath;
  std::function<void(bool, const uint8_t*, size_t)> m_capture;

  // The command: its number and how it ended, as the worker left it for the user-interface thread.
  uint64_t m_command = 0;
  uint64_t m_closedDuring = 0;  // the command a system close stopped while it ran, or 0
  // The last update failed and none has started since: the waiting screen keeps saying so.
  bool m_unfinished = false;
  bool m_quiet = false;  // the running update waits for a report and has said so
  ScreenFailure m_lastFailure;
  std::mutex m_outcomeMutex;
  std::optional<std::pair<uint64_t, UpdateOutcome>> m_outcome;  // guarded by m_outcomeMutex

  StepsFactory m_steps;
  // The image SetImage gave, parsed there once; the built-in one when empty. Read by the worker.
  std::optional<Result<btflash::LodImage>> m_image;
  const std::vector<uint32_t>* m_blockChecks = nullptr;
  std::function<void(std::function<void()>)> m_postToUi;
  std::function<void(const DriverEvent&)> m_events;
  bool m_noticesStarted = false;
  std::string m_noticeSource;
  bool m_imageIsTestData = false;
  bool m_allowTestFirmware = false;
  bool m_wordsForPage = false;
  bool m_shutDown = false;
  // Set while the driver lives; tasks posted to the user-interface thread check it, so that one
  // that runs after Shutdown does nothing.
  std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
  // The worker. Last, so that it goes first, should Shutdown not have run.
  UpdateWorker m_worker;
};

}  // namespace veltisp::app
