#include "app/veltisp_dlg.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "app/chip_steps.h"
#include "app/failure_category.h"
#include "app/test_firmware.h"
#include "base/clock.h"
#include "base/trace.h"
#include "btflash/lod.h"
#include "firmware/embedded_image.h"
#include "link/discovery.h"

namespace veltisp::app {

namespace {

void Trace(const std::string& text) { TraceLine(text, true, true); }

// The extension check of a project file named on the command line: the text from the last '.'
// on (the whole name when there is none) must be ".isp", in any case.
bool HasProjectExtension(const std::string& path) {
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? path : path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".isp";
}

ScreenState ScreenOf(ConnectionState state) {
  switch (state) {
    case ConnectionState::kConnected:
    case ConnectionState::kRefused: return ScreenState::Connected;
    case ConnectionState::kUpdating: return ScreenState::Updating;
    case ConnectionState::kSucceeded: return ScreenState::Succeeded;
    case ConnectionState::kHeld: return ScreenState::Failed;
    case ConnectionState::kWaiting:
    case ConnectionState::kEnding:
    case ConnectionState::kClosed: break;
  }
  return ScreenState::Waiting;
}

// A pass the link could not stand behind: the connection was lost or let go of before its outcome
// was told, so nobody can say the chip took the end of the image.
UpdateOutcome Unconfirmed(UpdateOutcome outcome) {
  outcome.code = static_cast<int>(btflash::ProgramResult::kEndUnconfirmed);
  outcome.Fail(UpdateStep::kProgramming,
               {ErrorKind::kLinkLost, "the link to the controller was lost before the end of the update was confirmed"});
  return outcome;
}

}  // namespace

// ---------------------------------------------------------------- the port of one connection

Status CVeltISPDlg::LinkPort::WriteReport(const btflash::Report& report) {
  if (!link_) return {ErrorKind::kLinkLost, "write: no device is open"};
  return link_->WriteReport(report);
}

Status CVeltISPDlg::LinkPort::ReadReport(btflash::Report& report, uint32_t limitMs) {
  if (!link_) return {ErrorKind::kLinkLost, "read: no device is open"};
  // The update command waits longer for the chip than anything else.
  return link_->ReadReport(report, link::ReadTimeoutMs(update_, limitMs));
}

bool CVeltISPDlg::LinkPort::LinkUp() const { return link_ && link_->Alive(); }

// ---------------------------------------------------------------- wiring

CVeltISPDlg::CVeltISPDlg(Controls& controls, link::HidBackend& backend, Clock& clock,
                         std::string projectPath)
    : m_controls(controls),
      m_backend(backend),
      m_clock(clock),
      m_projectPath(std::move(projectPath)),
      m_imageIsTestData(firmware::EmbeddedImageIsPlaceholder()) {}

CVeltISPDlg::~CVeltISPDlg() { Shutdown(); }

void CVeltISPDlg::SetUiPoster(std::function<void(std::function<void()>)> poster) {
  m_postToUi = std::move(poster);
}

void CVeltISPDlg::SetImage(const btflash::LodLines* image, const std::vector<uint32_t>* checks,
                           bool testData) {
  m_image.reset();
  if (image) m_image.emplace(btflash::ReadLodImage(*image));
  m_blockChecks = checks;
  m_imageIsTestData = image ? testData : firmware::EmbeddedImageIsPlaceholder();
}

std::string CVeltISPDlg::WriteRefusal() const {
  return TestFirmwareRefusal(m_backend.ReachesRealControllers(), m_imageIsTestData,
                             m_allowTestFirmware, m_wordsForPage);
}

void CVeltISPDlg::SetUpdateSteps(StepsFactory steps) { m_steps = std::move(steps); }

void CVeltISPDlg::SetEventSink(std::function<void(const DriverEvent&)> sink) { m_events = std::move(sink); }

void CVeltISPDlg::SetCapture(std::function<void(bool, const uint8_t*, size_t)> capture) {
  m_capture = std::move(capture);
}

void CVeltISPDlg::Tell(DriverEvent event) {
  if (m_events) m_events(event);
}

// ---------------------------------------------------------------- the machine

void CVeltISPDlg::Raise(Happening happening) {
  m_raised.push_back(std::move(happening));
  // An event raised while another is carried out (by an effect, or by a listener that calls back)
  // waits for it: every transition runs whole, in the order the events came.
  if (m_carrying) return;
  m_carrying = true;
  while (!m_raised.empty()) {
    Happening next = std::move(m_raised.front());
    m_raised.pop_front();
    Carry(next);
  }
  m_carrying = false;
}

void CVeltISPDlg::PostFromElsewhere(Happening happening) {
  std::weak_ptr<std::atomic<bool>> alive = m_alive;
  auto task = [this, alive, happening = std::move(happening)]() mutable {
    auto a = alive.lock();
    if (a && a->load(std::memory_order_acquire)) Raise(std::move(happening));
  };
  if (m_postToUi) {
    m_postToUi(std::move(task));
  } else {
    task();
  }
}

void CVeltISPDlg::Carry(const Happening& h) {
  const bool fromWorker = h.event == ConnectionEvent::kProgress || h.event == ConnectionEvent::kQuiet ||
                          h.event == ConnectionEvent::kPassed || h.event == ConnectionEvent::kFailed;
  // The worker runs one command at a time, and only the one placed last may speak.
  if (fromWorker && h.command != m_command) return;

  const ConnectionState from = State();
  const Transition t = Next(from, h.event);
  UpdateOutcome told = h.outcome;
  if ((t.effects & kEndUnconfirmed) && told.success) told = Unconfirmed(std::move(told));
  // The person closed the window while the update ran, and said yes: whatever the link then
  // reported, the update was interrupted, and the log, the capture and the outcome say so.
  if ((t.effects & kEndCommand) && !told.success && m_closedDuring != 0 && m_closedDuring == m_command &&
      told.status.kind() != ErrorKind::kInterrupted)
    told.Fail(told.step, Status(ErrorKind::kInterrupted,
                                "interrupted: the window was closed while the update ran (" + told.reason + ")"));

  if (t.effects & kLetGo) LetGo();
  m_state.store(t.next, std::memory_order_release);
  if (t.effects & kPresent) {
    ScreenFailure failure;
    if (t.next == ConnectionState::kHeld) failure = {CategoryOf(told), told.reason};
    Present(ScreenOf(t.next), std::move(failure));
  }
  if (t.effects & kPlace) Place();
  if (t.effects & kShowProgress) {
    if (h.completed) {
      m_presenter.ShowCompleted();
    } else {
      m_presenter.ShowProgress(h.percent);
    }
    DriverEvent event;
    event.kind = DriverEvent::Kind::Progress;
    event.percent = h.completed ? 100 : h.percent;
    Tell(std::move(event));
  }
  if (t.effects & kShowQuiet) {
    // The log says when the wait starts and ends; the screen counts down each second between.
    const bool started = h.waitLeftMs > 0 && !m_quiet;
    if (started) {
      Trace("No report for " + std::to_string(link::kQuietNoticeMs / 1000) + " s: " + WaitingStatusLine(h.waitLeftMs));
    } else if (h.waitLeftMs == 0) {
      Trace("The controller answers again");
    }
    m_quiet = h.waitLeftMs > 0;
    m_presenter.ShowQuiet(h.waitLeftMs);
    DriverEvent event;
    event.kind = DriverEvent::Kind::Waiting;
    event.waitLeftMs = h.waitLeftMs;
    event.waitStarted = started;
    Tell(std::move(event));
  }
  if (t.effects & kEndCommand) EndCommand(told, t.next == ConnectionState::kHeld);
  if (t.effects & kDeferArrival) {
    m_arrivalDeferred = true;
    Trace("A controller arrived while the last update was ending; connecting it afterwards: " + h.name);
  }
  if ((t.effects & kSearchDeferred) && m_arrivalDeferred) {
    m_arrivalDeferred = false;
    Trace("Connecting the controller that arrived while the last update was ending");
    m_controllerPresent = true;
    Raise(ConnectionEvent::kArrival);
  }
  if (t.effects & kIgnoreArrival) Trace("Another controller arrived during the update; ignored: " + h.name);
  if (t.effects & kRefuseNotConnected) Trace("Device not found");
  if (t.effects & kRefuseBusy) Trace("Data in sending,try later!");
  if (t.effects & kRefuseWrite) Trace("Update refused: " + WriteRefusal());
  if (t.effects & kSearch) {
    Trace("Searching USB...");
    if (!FindController()) {
      Raise(ConnectionEvent::kNotFound);
    } else if (const std::string refusal = WriteRefusal(); !refusal.empty()) {
      // Reading it stays possible (veltisp-cli info); writing the image does not, so Update is
      // not offered and the status line says why.
      Trace("Update refused: " + refusal);
      Raise(ConnectionEvent::kFoundRefused);
    } else {
      Raise(ConnectionEvent::kFound);
    }
  }
  if (t.effects & kStopWorker) StopWorker();
}

void CVeltISPDlg::StopWorker() {
  // A command the worker had not taken yet ends here, unstarted, so that it too is told once.
  if (m_worker.Stop()) EndUnstarted(m_command, "the update could not be started: the worker has stopped");
}

void CVeltISPDlg::EndUnstarted(uint64_t command, std::string why) {
  UpdateOutcome outcome;
  outcome.Fail(UpdateStep::kStart, {ErrorKind::kLinkLost, std::move(why)});
  Happening h{ConnectionEvent::kFailed};
  h.command = command;
  h.outcome = std::move(outcome);
  Raise(std::move(h));
}

void CVeltISPDlg::Present(ScreenState state, ScreenFailure failure) {
  ScreenDetails details;
  details.testBuild = m_imageIsTestData;
  details.writeRefused = State() == ConnectionState::kRefused;
  if (details.writeRefused) details.refusal = WriteRefusal();
  if (state == ScreenState::Updating) m_unfinished = false;
  if (state == ScreenState::Waiting && m_unfinished) {
    details.unfinished = true;
    details.lastFailure = m_lastFailure;
  }
  details.failure = std::move(failure);
  m_presenter.Present(state, details);
  DriverEvent event;
  event.state = state;
  Tell(std::move(event));
}

// ---------------------------------------------------------------- the effects

bool CVeltISPDlg::FindController() {
  m_openStatus = Status::Ok();
  Result<link::FoundController> found = link::FindController(m_backend, m_requiredPath);
  if (!found.ok()) {
    // A controller that is there but cannot be opened is worth telling; none at all is the
    // waiting screen.
    if (found.status().kind() != ErrorKind::kNotFound) m_openStatus = found.status();
    return false;
  }
  // Each opening is a link of its own: a command placed on it keeps it, and can never reach a
  // controller opened later under the same path.
  auto link = std::make_shared<link::ReportTransport>(m_clock);
  link->Attach(std::move(found.value().device));
  if (m_capture) link->SetCapture(m_capture);
  m_link = link;
  m_port = LinkPort(link, false);
  m_devicePath = found->path;
  m_controllerPresent = true;
  const uint64_t connection = ++m_connection;
  // The link's own word that the device is gone, with no notice needed: a container, a udev
  // monitor that hears nothing, inotify exhausted. It comes on a thread of the device's, so only a
  // host with a user-interface queue hears it.
  if (m_postToUi) {
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    link->WatchHangUp([this, alive, post = m_postToUi, connection] {
      post([this, alive, connection] {
        auto a = alive.lock();
        if (!a || !a->load(std::memory_order_acquire) || connection != m_connection || !m_link) return;
        Trace("The controller's link hung up: " + m_devicePath);
        m_link->SetControllerPresent(false);
        Raise(ConnectionEvent::kRemoval);
      });
    });
  }
  return true;
}

void CVeltISPDlg::LetGo() {
  if (m_link) {
    // The closing packet goes on this connection's own link, never to whatever is attached under
    // its path by now; and only while that link is alive. To a controller the system or the device
    // itself has said is gone it cannot arrive, and an emulated one that has not closed its end yet
    // would even take it: the captures would then say the host let go of a controller that was
    // pulled out, and a replay of one would wait for a closing packet instead of pulling its
    // controller out.
    if (m_link->IsUsable() && m_link->Alive()) m_link->SendClosingPacket();
    m_link->Close();
    m_link->ResetCounters();
  }
  m_link.reset();
  m_port = LinkPort();
}

void CVeltISPDlg::Place() {
  m_link->ResetCounters();
  const uint64_t command = ++m_command;
  m_quiet = false;
  // Whatever the worker says of this command reaches the machine tagged with its number.
  m_link->SetQuietWatch([this, command](uint32_t waitLeftMs) {
    Happening h{ConnectionEvent::kQuiet};
    h.command = command;
    h.waitLeftMs = waitLeftMs;
    PostFromElsewhere(std::move(h));
  });
  const std::string refusal = WriteRefusal();
  auto run = [this, link = m_link, command, path = m_devicePath, refusal, steps = m_steps] {
    LinkPort port(link, true);
    class Display final : public btflash::FlashDisplay {
     public:
      Display(CVeltISPDlg& dlg, uint64_t command) : dlg_(dlg), command_(command) {}
      void ShowProgress(int percent) override { Post(percent, false); }
      void ShowCompleted() override { Post(100, true); }

     private:
      void Post(int percent, bool completed) {
        Happening h{ConnectionEvent::kProgress};
        h.command = command_;
        h.percent = percent;
        h.completed = completed;
        dlg_.PostFromElsewhere(std::move(h));
      }
      CVeltISPDlg& dlg_;
      uint64_t command_;
    } display(*this, command);
    UpdateOutcome outcome = RunUpdateCommand(port, display, path, refusal, steps);
    {
      std::lock_guard<std::mutex> lock(m_outcomeMutex);
      m_outcome.emplace(command, std::move(outcome));
    }
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    auto take = [this, alive] {
      auto a = alive.lock();
      if (a && a->load(std::memory_order_acquire)) TakeOutcome();
    };
    if (m_postToUi) {
      m_postToUi(std::move(take));
    } else {
      take();
    }
  };
  // No worker takes it (Exit was pressed, the window is closing): it ends here, unstarted.
  if (!m_worker.Give(std::move(run))) EndUnstarted(command, "the update could not be started: the worker has stopped");
}

void CVeltISPDlg::TakeOutcome() {
  std::optional<std::pair<uint64_t, UpdateOutcome>> taken;
  {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    taken.swap(m_outcome);
  }
  if (!taken) return;
  Happening h{taken->second.success ? ConnectionEvent::kPassed : ConnectionEvent::kFailed};
  h.command = taken->first;
  h.outcome = std::move(taken->second);
  Raise(std::move(h));
}

void CVeltISPDlg::EndCommand(const UpdateOutcome& told, bool held) {
  if (told.success) {
    Trace("---- Update ended: PASS");
    Trace("Send success");
  } else {
    const FailureCategory category = CategoryOf(told);
    m_unfinished = true;
    m_lastFailure = {category, told.reason};
    // An unplug puts the screen back to waiting before the worker's outcome arrives: the line
    // now says the update did not finish.
    if (State() == ConnectionState::kWaiting) {
      ScreenDetails details;
      details.testBuild = m_imageIsTestData;
      details.unfinished = true;
      details.lastFailure = m_lastFailure;
      m_presenter.Present(ScreenState::Waiting, details);
    }
    Trace(std::string("---- Update ended: FAIL, ") + WordsOf(category).what + " (" + WordsOf(category).name + ")");
    if (!told.reason.empty()) Trace("Update failed: " + told.reason);
    Trace("Send fail:progress=0%");
    // The command is placed again and held there (kHeld), so that Update does nothing until the
    // unplug; on a link that has gone it cannot be, and nothing is held.
    Trace("\r\n \r\nNext CMD...");
    if (!held) Trace("Device not found");
  }
  DriverEvent ended;
  ended.kind = DriverEvent::Kind::Ended;
  ended.outcome = told;
  Tell(std::move(ended));
}

UpdateOutcome CVeltISPDlg::RunUpdateCommand(btflash::ReportPort& port, btflash::FlashDisplay& display,
                                            const std::string& path, const std::string& refusal,
                                            const StepsFactory& makeSteps) {
  UpdateOutcome outcome;
  Trace("To do CMD_UPDATE_APROM");
  // Marks where one update's lines begin in a log that holds many; the end says how it went.
  Trace("---- Update started: " + path);

  // The link this command is bound to may have been let go of before the worker took it.
  if (!port.LinkUp()) {
    outcome.Fail(UpdateStep::kStart,
                 {ErrorKind::kLinkLost, "the controller was disconnected before the update started"});
    return outcome;
  }
  // Also refused here, whatever the host checked: nothing of a test image reaches a real chip.
  if (!refusal.empty()) {
    outcome.Fail(UpdateStep::kStart, {ErrorKind::kRefused, refusal});
    return outcome;
  }
  const Result<btflash::LodImage>& image = m_image ? *m_image : firmware::EmbeddedImage();
  const std::vector<uint32_t>& checks = m_blockChecks ? *m_blockChecks : firmware::EmbeddedBlockChecks();
  if (!image.ok()) {
    outcome.Fail(UpdateStep::kImage, image.status().WithContext("the firmware image cannot be used"));
    return outcome;
  }
  std::unique_ptr<UpdateSteps> steps =
      makeSteps ? makeSteps(port, display) : MakeChipSteps(port, display, m_clock, checks);
  Status checked = steps->CheckChipFamily(image->family);
  outcome.chipId = steps->ChipId();
  if (!checked.ok()) {
    outcome.Fail(UpdateStep::kChipCheck, std::move(checked));
    return outcome;
  }
  const btflash::ProgramOutcome programmed = steps->ProgramFlash(image->blocks);
  outcome.code = static_cast<int>(programmed.result);
  if (programmed.ok()) {
    outcome.step = UpdateStep::kProgramming;
    outcome.success = true;
  } else {
    outcome.Fail(UpdateStep::kProgramming, programmed.status);
  }
  return outcome;
}

// ---------------------------------------------------------------- the façade

void CVeltISPDlg::OnInitDialog(int clientWidth, int clientHeight) {
  m_presenter.ShowMade();
  char size[64];
  std::snprintf(size, sizeof size, "width:%d height:%d", clientWidth, clientHeight);
  Trace(size);
}

void CVeltISPDlg::OnShowWindow() {
  m_presenter.ShowFirstShowing();
  // The project file is looked at before device notices start: the box waits for the person,
  // and a controller plugged in meanwhile would otherwise connect during the box and be
  // disconnected by the first search after it (an arrival while connected disconnects).
  Trace("PATH:" + m_projectPath);
  if (!m_projectPath.empty() && !HasProjectExtension(m_projectPath))
    m_presenter.Tell("Not an ISP project file", "Error");
  StartWorker();
  StartNotices();
  OnConnect();
}

void CVeltISPDlg::StartWorker() {
  try {
    m_worker.Start();
  } catch (const std::system_error& e) {
    // Without a worker, commands can still be placed but never run; say so in the log.
    Trace(std::string("Worker thread not started: ") + e.what());
  }
}

void CVeltISPDlg::StartNotices() {
  if (m_noticesStarted || !m_postToUi) return;
  std::weak_ptr<std::atomic<bool>> alive = m_alive;
  auto post = m_postToUi;
  m_noticeSource = m_backend.StartNotices([this, alive, post](const link::DeviceNotice& n) {
    post([this, alive, n] {
      auto a = alive.lock();
      if (a && a->load(std::memory_order_acquire)) OnDeviceChange(n);
    });
  });
  m_noticesStarted = true;
  Trace(m_noticeSource.empty()
            ? std::string("Device notices: none; an unplug is seen by the controller's own link, and a "
                          "controller plugged in later is not")
            : "Device notices: " + m_noticeSource);
}

void CVeltISPDlg::OnExit() { StopWorker(); }

// Closing the window ends the worker exactly as the Exit button does.
void CVeltISPDlg::OnClose() { Raise(ConnectionEvent::kClose); }

void CVeltISPDlg::OnSysClose() {
  if (IsUpdateRunning()) m_closedDuring = m_command;
  Disconnect();
}

bool CVeltISPDlg::IsCommandPending() const {
  const ConnectionState state = State();
  return state == ConnectionState::kUpdating || state == ConnectionState::kHeld;
}

bool CVeltISPDlg::IsConnected() const {
  switch (State()) {
    case ConnectionState::kConnected:
    case ConnectionState::kRefused:
    case ConnectionState::kUpdating:
    case ConnectionState::kSucceeded:
    case ConnectionState::kHeld: return true;
    default: return false;
  }
}

void CVeltISPDlg::OnDeviceChange(const link::DeviceNotice& notice) {
  if (notice.kind == link::DeviceNotice::Kind::Arrival) {
    if (!link::IsControllerArrival(m_backend, notice.interfaceName)) return;
    m_controllerPresent = true;
    Happening h{ConnectionEvent::kArrival};
    h.name = notice.interfaceName;
    Raise(std::move(h));
    return;
  }
  if (!link::IsSameDevicePath(notice.interfaceName, m_devicePath)) return;
  m_controllerPresent = false;
  // A waiting read gives up at once; the link's own watch may well have said so already.
  if (m_link) m_link->SetControllerPresent(false);
  Trace("Plug out");
  Raise(ConnectionEvent::kRemoval);
}

void CVeltISPDlg::OnConnect() { Raise(ConnectionEvent::kArrival); }

void CVeltISPDlg::Disconnect() { Raise(ConnectionEvent::kDisconnect); }

bool CVeltISPDlg::PlaceCommand(uint32_t code) {
  // Closed by its host, the driver has let go of the controller on purpose: a late Update (a click
  // still queued behind the close) is no fault to put in the log.
  if (m_shutDown) return false;
  // The checks in the order the window has always made them; the machine then decides.
  if (!IsConnected()) {
    Trace("Device not found");
    return false;
  }
  if (!m_link || !m_link->IsOpen()) {
    Trace("Invalid device!");
    return false;
  }
  if (code != kCmdUpdateAprom) return false;  // no other command exists
  const uint64_t before = m_command;
  Raise(ConnectionEvent::kUpdate);
  return m_command != before;
}

void CVeltISPDlg::OnUpdate() { (void)PlaceCommand(kCmdUpdateAprom); }

void CVeltISPDlg::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  if (m_noticesStarted) {
    m_backend.StopNotices();
    m_noticesStarted = false;
  }
  Raise(ConnectionEvent::kClose);
  // The worker may be waiting for a report: closing the link ends that wait at once. No closing
  // packet here; a system close has already sent it through Disconnect.
  if (m_link) m_link->Close();
  m_worker.Join();
  // A command the worker ended just now has its outcome told, for the log and the kept capture,
  // even though no task of the host runs any more.
  TakeOutcome();
  m_alive->store(false, std::memory_order_release);
}

}  // namespace veltisp::app
