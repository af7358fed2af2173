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

}  // namespace

CVeltISPDlg::CVeltISPDlg(Controls& controls, link::HidBackend& backend, Clock& clock,
                         std::string projectPath)
    : m_controls(controls),
      m_backend(backend),
      m_clock(clock),
      m_projectPath(std::move(projectPath)),
      m_transport(clock),
      m_imageIsTestData(firmware::EmbeddedImageIsPlaceholder()) {
  m_transport.SetQuietWatch([this](uint32_t waitLeftMs) { OnQuiet(waitLeftMs); });
}

CVeltISPDlg::~CVeltISPDlg() {
  Shutdown();
}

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
                             m_allowTestFirmware);
}

void CVeltISPDlg::SetUpdateSteps(std::unique_ptr<UpdateSteps> steps) { m_steps = std::move(steps); }

void CVeltISPDlg::SetEventSink(std::function<void(const DriverEvent&)> sink) { m_events = std::move(sink); }

void CVeltISPDlg::Tell(DriverEvent event) {
  if (m_events) m_events(event);
}

void CVeltISPDlg::TellProgress(int percent) {
  DriverEvent event;
  event.kind = DriverEvent::Kind::Progress;
  event.percent = percent;
  Tell(std::move(event));
}

void CVeltISPDlg::TellState(ScreenState state) {
  DriverEvent event;
  event.state = state;
  Tell(std::move(event));
}

void CVeltISPDlg::ShowAndEnable(int id) {
  m_controls.Show(id, true);
  m_controls.Enable(id, true);
}

void CVeltISPDlg::Present(ScreenState state, ScreenFailure failure) {
  ScreenDetails details;
  details.testBuild = m_imageIsTestData;
  details.writeRefused = m_writeRefused;
  details.failure = std::move(failure);
  m_presenter.Present(state, details);
  TellState(state);
}

// ---------------------------------------------------------------- window life

void CVeltISPDlg::OnInitDialog(int clientWidth, int clientHeight) {
  m_controls.SetTitle(kWindowTitle);
  m_connected.store(false, std::memory_order_release);
  m_controls.SetText(kIdcStatusText, kStatusText);
  char size[64];
  std::snprintf(size, sizeof size, "width:%d height:%d", clientWidth, clientHeight);
  Trace(size);
  for (int id : {kIdcStatusText, kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits,
                 kIdcPercent}) {
    m_controls.Show(id, false);
    m_controls.Enable(id, false);
  }
}

void CVeltISPDlg::OnShowWindow() {
  m_controls.SetPicture(kIdcStatusPicture, kBmpWaiting);
  m_controls.SetProgressRange(kIdcProgress, 0, 100);
  m_controls.Enable(kIdcUpdate, false);
  m_controls.Enable(kIdcProgress, false);

  // The project file is looked at before device notices start: the box waits for the person,
  // and a controller plugged in meanwhile would otherwise connect during the box and be
  // disconnected by the first search after it (an arrival while connected disconnects).
  Trace("PATH:" + m_projectPath);
  if (!m_projectPath.empty() && !HasProjectExtension(m_projectPath))
    m_controls.MessageBox("Not an ISP project file", "Error");
  StartWorker();
  StartNotices();
  OnConnect();
}

void CVeltISPDlg::StartWorker() {
  try {
    m_job.Start([this] { WorkerPass(); });
  } catch (const std::system_error& e) {
    // Without a worker, commands can still be placed but never run; say so in the log.
    Trace(std::string("Worker thread not started: ") + e.what());
  }
}

void CVeltISPDlg::StartNotices() {
  if (m_noticesStarted || !m_postToUi) return;
  std::weak_ptr<std::atomic<bool>> alive = m_alive;
  auto post = m_postToUi;
  const std::string source = m_backend.StartNotices([this, alive, post](const link::DeviceNotice& n) {
    post([this, alive, n] {
      auto a = alive.lock();
      if (a && a->load(std::memory_order_acquire)) OnDeviceChange(n);
    });
  });
  m_noticesStarted = true;
  Trace(source.empty()
            ? std::string("Device notices: none (the controller is only found at start)")
            : "Device notices: " + source);
}

void CVeltISPDlg::OnExit() { m_job.Stop(); }

// Closing the window ends the worker exactly as the Exit button does.
void CVeltISPDlg::OnClose() { OnExit(); }

void CVeltISPDlg::OnSysClose() { Disconnect(); }

bool CVeltISPDlg::IsUpdateRunning() const {
  const CommandState state = m_job.State();
  return state == CommandState::kPlaced || state == CommandState::kRunning;
}

void CVeltISPDlg::Shutdown() {
  m_alive->store(false, std::memory_order_release);
  if (m_noticesStarted) {
    m_backend.StopNotices();
    m_noticesStarted = false;
  }
  m_job.Stop();
  // The worker may be waiting for a report: closing the link ends that wait at once. No closing
  // packet here; a system close has already sent it through Disconnect.
  m_transport.Close();
  m_job.Join();
}

// ---------------------------------------------------------------- devices

bool CVeltISPDlg::FindController() {
  m_connected.store(false, std::memory_order_release);
  if (m_transport.IsOpen()) m_transport.Close();
  m_openStatus = Status::Ok();
  Result<link::FoundController> found = link::FindController(m_backend, m_requiredPath);
  if (!found.ok()) {
    // Only a controller this user may not open is worth telling: none at all is the waiting screen.
    if (found.status().kind() == ErrorKind::kPermission) m_openStatus = found.status();
    return false;
  }
  m_transport.Attach(std::move(found.value().device));
  m_devicePath = found->path;
  m_transport.SetControllerPresent(true);
  (void)m_job.Drop();
  return true;
}

void CVeltISPDlg::OnDeviceChange(const link::DeviceNotice& notice) {
  if (notice.kind == link::DeviceNotice::Kind::Arrival) {
    if (!link::IsControllerArrival(m_backend, notice.interfaceName)) return;
    // Reconnecting now would cut off the controller being written and leave it half-written.
    if (IsUpdateRunning()) {
      Trace("Another controller arrived during the update; ignored: " + notice.interfaceName);
      return;
    }
    // The controller being updated went away and the worker has not ended its command yet. What
    // arrived now (the same one back, or another under its path) is connected only after that
    // command's outcome: attached now it would take the rest of the old update, its final check
    // and its closing packet.
    if (m_job.WorkerHoldsCommand()) {
      m_arrivalWaiting.store(true);
      if (m_job.WorkerHoldsCommand() || !m_arrivalWaiting.exchange(false)) {
        Trace("A controller arrived while the last update was ending; connecting it afterwards: " +
              notice.interfaceName);
        return;
      }
    }
    m_transport.SetControllerPresent(true);
    OnConnect();
  } else {
    if (!link::IsSameDevicePath(notice.interfaceName, m_devicePath)) return;
    m_transport.SetControllerPresent(false);
    Trace("Plug out");
    Disconnect();
  }
}

void CVeltISPDlg::OnConnect() {
  (void)m_job.Drop();
  if (m_connected.load(std::memory_order_acquire)) {
    Disconnect();
    return;
  }
  Trace("Searching USB...");
  if (!FindController()) {
    m_connected.store(false, std::memory_order_release);
    m_writeRefused = false;
    Present(ScreenState::Waiting);
    return;
  }
  const std::string refusal = WriteRefusal();
  m_writeRefused = !refusal.empty();
  if (m_writeRefused) {
    // Reading it stays possible (veltisp-cli info); writing the image does not, so Update is not
    // offered and the status line says why.
    Trace("Update refused: " + refusal);
  }
  m_connected.store(true, std::memory_order_release);
  Present(ScreenState::Connected);
}

void CVeltISPDlg::Disconnect() {
  if (m_transport.IsOpen()) {
    if (m_connected.load(std::memory_order_acquire)) m_transport.SendClosingPacket();
    m_transport.Close();
  }
  bool untaken = false;
  {
    std::lock_guard<std::mutex> lock(m_presentMutex);
    ++m_connection;
    // A command the worker has not taken yet would otherwise vanish without an ending; one held
    // after a failure has had its ending already, and a running one gets it from the worker.
    untaken = m_job.Drop() == CommandState::kPlaced;
    m_transport.ResetCounters();
    m_connected.store(false, std::memory_order_release);
    // Back to the waiting instructions, whatever the last picture was: a success or failure
    // picture would tell the person to unplug a controller that is no longer there.
    m_writeRefused = false;
    Present(ScreenState::Waiting);
    m_controls.RefreshCursor();
  }
  // Outside the lock: the host may act on the ending at once.
  if (untaken) {
    DriverEvent ended;
    ended.kind = DriverEvent::Kind::Ended;
    ended.outcome.Fail(UpdateStep::kStart,
                       {ErrorKind::kLinkLost, "the controller was disconnected before the update started"});
    Trace("Update failed: " + ended.outcome.reason);
    Tell(std::move(ended));
  }
}

// ---------------------------------------------------------------- commands

bool CVeltISPDlg::MayPlaceCommand() const {
  if (!m_connected.load(std::memory_order_acquire)) {
    Trace("Device not found");
    return false;
  }
  if (!m_transport.IsOpen()) {
    Trace("Invalid device!");
    return false;
  }
  return true;
}

bool CVeltISPDlg::PlaceCommand(uint32_t code) {
  if (!MayPlaceCommand()) return false;
  if (IsCommandPending()) {
    Trace("Data in sending,try later!");
    return false;
  }
  if (m_writeRefused) {
    Trace("Update refused: " + WriteRefusal());
    return false;
  }
  m_transport.ResetCounters();
  if (!m_job.Place(code)) {
    Trace("Data in sending,try later!");
    return false;
  }
  m_controls.SetProgress(kIdcProgress, 0);
  m_controls.RefreshCursor();
  return true;
}

void CVeltISPDlg::OnUpdate() {
  // A press that PlaceCommand refuses changes nothing on the screen: after a failure the command
  // is held, and the picture must keep asking for the unplug.
  if (!IsCommandPending()) {
    m_controls.SetPicture(kIdcStatusPicture, kBmpConnected);
    m_controls.BringToFront();
  }
  PlaceCommand(kCmdUpdateAprom);
}

// ---------------------------------------------------------------- worker

void CVeltISPDlg::WorkerPass() {
  // Idle, held after a failure until the controller is unplugged, or (only while a Disconnect
  // races a Take) something else: sleep like an idle pass instead of spinning a core.
  if (m_job.State() != CommandState::kPlaced) {
    m_clock.SleepMs(10);
    return;
  }
  // Taking the command decides the race with a Disconnect that drops it before it runs.
  const std::optional<uint32_t> code = m_job.Take();
  if (!code) {
    ConnectWaitingArrival();
    return;
  }
  if (*code == kCmdUpdateAprom) {
    EndCommand(RunUpdateCommand());
  } else {
    // No other command exists; an unknown code must not keep the slot busy for ever.
    (void)m_job.Finish(false);
    m_job.Release();
    ConnectWaitingArrival();
  }
}

void CVeltISPDlg::ConnectWaitingArrival() {
  if (!m_arrivalWaiting.exchange(false) || !m_postToUi) return;
  std::weak_ptr<std::atomic<bool>> alive = m_alive;
  m_postToUi([this, alive] {
    auto a = alive.lock();
    if (!a || !a->load(std::memory_order_acquire)) return;
    Trace("Connecting the controller that arrived while the last update was ending");
    m_transport.SetControllerPresent(true);
    OnConnect();
  });
}

UpdateOutcome CVeltISPDlg::RunUpdateCommand() {
  UpdateOutcome outcome;
  Trace("To do CMD_UPDATE_APROM");
  // Marks where one update's lines begin in a log that holds many; the end says how it went.
  Trace("---- Update started: " + m_devicePath);
  ShowUpdateStarted();

  // Also refused here, whatever the host checked: nothing of a test image reaches a real chip.
  if (std::string refusal = WriteRefusal(); !refusal.empty()) {
    outcome.Fail(UpdateStep::kStart, {ErrorKind::kRefused, std::move(refusal)});
    return outcome;
  }
  const Result<btflash::LodImage>& image = m_image ? *m_image : firmware::EmbeddedImage();
  const std::vector<uint32_t>& checks =
      m_blockChecks ? *m_blockChecks : firmware::EmbeddedBlockChecks();
  if (!m_steps) m_steps = MakeChipSteps(*this, checks);

  if (!image.ok()) {
    outcome.Fail(UpdateStep::kImage,
                 image.status().WithContext("the firmware image cannot be used"));
    return outcome;
  }
  Status checked = m_steps->CheckChipFamily(image->family);
  outcome.chipId = m_steps->ChipId();
  if (!checked.ok()) {
    outcome.Fail(UpdateStep::kChipCheck, std::move(checked));
    return outcome;
  }
  const btflash::ProgramOutcome programmed = m_steps->ProgramFlash(image->blocks);
  outcome.code = static_cast<int>(programmed.result);
  if (programmed.ok()) {
    outcome.step = UpdateStep::kProgramming;
    outcome.success = true;
  } else {
    outcome.Fail(UpdateStep::kProgramming, programmed.status);
  }
  return outcome;
}

void CVeltISPDlg::EndCommand(const UpdateOutcome& outcome) {
  if (outcome.success) {
    Trace("---- Update ended: PASS");
    ShowSucceeded();
    Trace("Send success");
    (void)m_job.Finish(false);
    m_controls.RefreshCursor();
  } else {
    const FailureCategory category = CategoryOf(outcome);
    Trace(std::string("---- Update ended: FAIL, ") + WordsOf(category).what + " (" +
          WordsOf(category).name + ")");
    ShowFailed(category, outcome.reason);
    if (!outcome.reason.empty()) Trace("Update failed: " + outcome.reason);
    Trace("Send fail:progress=0%");
    // The command is placed again and held there, so that Update does nothing until the unplug;
    // on a link that has gone it cannot be, and the slot goes idle.
    Trace("\r\n \r\nNext CMD...");
    if (MayPlaceCommand()) {
      if (m_writeRefused) {
        Trace("Update refused: " + WriteRefusal());
        (void)m_job.Finish(false);
      } else {
        m_transport.ResetCounters();
        if (m_job.Finish(true)) {
          m_controls.SetProgress(kIdcProgress, 0);
          m_controls.RefreshCursor();
        }
      }
    } else {
      (void)m_job.Finish(false);
    }
  }
  DriverEvent ended;
  ended.kind = DriverEvent::Kind::Ended;
  ended.outcome = outcome;
  Tell(std::move(ended));
  // Released after the outcome, so a host hears the old update end before a newcomer connects.
  m_job.Release();
  ConnectWaitingArrival();
}

// ---------------------------------------------------------------- what the worker shows

template <class Show>
void CVeltISPDlg::PresentForCommand(Show&& show) {
  std::lock_guard<std::mutex> lock(m_presentMutex);
  if (m_connection == m_commandConnection && m_connected.load(std::memory_order_acquire)) show();
}

void CVeltISPDlg::ShowUpdateStarted() {
  m_digitsShown = 0;
  {
    std::lock_guard<std::mutex> lock(m_presentMutex);
    m_commandConnection = m_connection;
  }
  // The line may still say how the last update ended; Updating puts "UPDATING" back.
  PresentForCommand([this] { Present(ScreenState::Updating); });
}

void CVeltISPDlg::ShowSucceeded() {
  PresentForCommand([this] { Present(ScreenState::Succeeded); });
}

void CVeltISPDlg::ShowFailed(FailureCategory category, const std::string& reason) {
  // The bar goes back to 0 when the command is held; the percentage goes with it.
  PresentForCommand([&] { Present(ScreenState::Failed, {category, reason}); });
}

void CVeltISPDlg::OnQuiet(uint32_t waitLeftMs) {
  // Only an update's waits have a screen and a person watching; info's read says nothing.
  if (!IsUpdateRunning()) return;
  if (waitLeftMs > 0) {
    Trace("No report for " + std::to_string(link::kQuietNoticeMs / 1000) +
          " s: " + WaitingStatusLine(waitLeftMs));
  } else {
    Trace("The controller answers again");
  }
  PresentForCommand([&] {
    m_controls.SetText(kIdcStatusText, waitLeftMs > 0 ? WaitingStatusLine(waitLeftMs) : std::string(kStatusText));
  });
  DriverEvent event;
  event.kind = DriverEvent::Kind::Waiting;
  event.waitLeftMs = waitLeftMs;
  Tell(std::move(event));
}

// ---------------------------------------------------------------- reports and progress

Status CVeltISPDlg::WriteReport(const btflash::Report& report) {
  return m_transport.WriteReport(report);
}

Status CVeltISPDlg::ReadReport(btflash::Report& report, uint32_t limitMs) {
  // The update command waits longer for the chip than anything else.
  return m_transport.ReadReport(report, link::ReadTimeoutMs(m_job.Code() == kCmdUpdateAprom, limitMs));
}

bool CVeltISPDlg::LinkUp() const {
  // Up only on the link the command started on: a Disconnect since then means the link was cut,
  // and nobody knows what the chip did meanwhile, whatever is attached under its path now.
  std::lock_guard<std::mutex> lock(m_presentMutex);
  return m_connection == m_commandConnection &&
         m_transport.ControllerPresent() && m_transport.IsUsable();
}

void CVeltISPDlg::ShowProgress(int percent) {
  PresentForCommand([&] {
    m_controls.SetProgress(kIdcProgress, percent);
    // The units and the sign appear with the first figure, the tens once it reaches 10.
    if (m_digitsShown == 0) {
      ShowAndEnable(kIdcDigitUnits);
      ShowAndEnable(kIdcPercent);
      m_controls.SetPicture(kIdcPercent, kBmpPercent);
      m_digitsShown = 1;
    }
    m_controls.SetPicture(kIdcDigitUnits, kBmpDigit0 + percent % 10);
    if (percent >= 10) {
      if (m_digitsShown == 1) {
        ShowAndEnable(kIdcDigitTens);
        m_digitsShown = 2;
      }
      m_controls.SetPicture(kIdcDigitTens, kBmpDigit0 + percent / 10);
    }
    TellProgress(percent);
  });
}

void CVeltISPDlg::ShowCompleted() {
  PresentForCommand([&] {
    m_controls.SetProgress(kIdcProgress, 100);
    m_controls.SetPicture(kIdcResultMark, kBmpPass);
    ShowAndEnable(kIdcResultMark);
    // All four pictures, also when the update ended before the percentage reached two digits.
    for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent}) ShowAndEnable(id);
    m_controls.SetPicture(kIdcDigitHundreds, kBmpDigit0 + 1);
    m_controls.SetPicture(kIdcDigitTens, kBmpDigit0);
    m_controls.SetPicture(kIdcDigitUnits, kBmpDigit0);
    m_controls.SetPicture(kIdcPercent, kBmpPercent);
    TellProgress(100);
  });
}

}  // namespace veltisp::app
