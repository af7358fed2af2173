#include "app/veltisp_dlg.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "app/chip_steps.h"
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

// Shows only the device at one path to the search (veltisp-cli --device).
class OnePathBackend final : public link::HidBackend {
 public:
  OnePathBackend(link::HidBackend& inner, const std::string& path) : inner_(inner), path_(path) {}
  std::vector<link::DeviceInfo> Enumerate() override {
    std::vector<link::DeviceInfo> all = inner_.Enumerate();
    std::vector<link::DeviceInfo> one;
    for (auto& d : all)
      if (d.path == path_) one.push_back(d);
    return one;
  }
  std::shared_ptr<link::HidDevice> Open(const std::string& path, link::OpenFailure* f) override {
    return inner_.Open(path, f);
  }
  std::string ArrivalMatchKey() const override { return inner_.ArrivalMatchKey(); }
  bool ReachesRealControllers() const override { return inner_.ReachesRealControllers(); }
  std::string StartNotices(std::function<void(const link::DeviceNotice&)>) override { return {}; }
  void StopNotices() override {}

 private:
  link::HidBackend& inner_;
  const std::string& path_;
};

}  // namespace

CVeltISPDlg::CVeltISPDlg(Controls& controls, link::HidBackend& backend, Clock& clock,
                         std::string projectPath)
    : m_controls(controls),
      m_backend(backend),
      m_clock(clock),
      m_strProjectPath(std::move(projectPath)),
      m_transport(clock, m_controllerPresent),
      m_imageIsTestData(firmware::EmbeddedImageIsPlaceholder()) {}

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

void CVeltISPDlg::HideAndDisable(std::initializer_list<int> ids) {
  for (int id : ids) {
    m_controls.Show(id, false);
    m_controls.Enable(id, false);
  }
}

void CVeltISPDlg::ShowAndEnable(int id) {
  m_controls.Show(id, true);
  m_controls.Enable(id, true);
}

void CVeltISPDlg::ShowIdleLine(bool refusedController) {
  if (!m_imageIsTestData) return;
  // A test build says so where a person looks before pressing Update, not only in the log.
  m_controls.SetText(kIdcStatusText, refusedController ? kTestFirmwareRefusedText : kTestBuildNotice);
  m_controls.SetDescription(kIdcStatusText,
                            refusedController ? TestFirmwareRefusalText() : TestBuildNoticeText());
  ShowAndEnable(kIdcStatusText);
}

// ---------------------------------------------------------------- window life

void CVeltISPDlg::OnInitDialog(int clientWidth, int clientHeight) {
  m_controls.SetTitle(kWindowTitle);
  m_bConnected.store(0, std::memory_order_release);
  m_nCmdCount.store(0, std::memory_order_release);
  m_controls.SetText(kIdcStatusText, kStatusText);
  char size[64];
  std::snprintf(size, sizeof size, "width:%d height:%d", clientWidth, clientHeight);
  Trace(size);
  HideAndDisable({kIdcStatusText, kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits,
                  kIdcPercent});
}

void CVeltISPDlg::OnShowWindow() {
  m_controls.SetPicture(kIdcStatusPicture, kBmpWaiting);
  m_controls.SetProgressRange(kIdcProgress, 0, 100);
  m_controls.Enable(kIdcUpdate, false);
  m_controls.Enable(kIdcProgress, false);

  // The project file is looked at before device notices start: the box waits for the person,
  // and a controller plugged in meanwhile would otherwise connect during the box and be
  // disconnected by the first search after it (an arrival while connected disconnects).
  Trace("PATH:" + m_strProjectPath);
  if (!m_strProjectPath.empty() && !HasProjectExtension(m_strProjectPath))
    m_controls.MessageBox("Not an ISP project file", "Error");
  StartWorker();
  StartNotices();
  OnConnect();
}

void CVeltISPDlg::StartWorker() {
  if (m_worker.joinable()) return;
  m_bWorkerRun.store(1, std::memory_order_release);
  try {
    m_worker = std::thread(&CVeltISPDlg::UpdateWorker, this);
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

void CVeltISPDlg::OnExit() { m_bWorkerRun.store(0, std::memory_order_release); }

// Closing the window ends the worker exactly as the Exit button does.
void CVeltISPDlg::OnClose() { OnExit(); }

void CVeltISPDlg::OnSysClose() { Disconnect(); }

bool CVeltISPDlg::IsUpdateRunning() const {
  return IsCommandPending() && m_bFailLatch.load(std::memory_order_acquire) == 0;
}

void CVeltISPDlg::Shutdown() {
  m_alive->store(false, std::memory_order_release);
  if (m_noticesStarted) {
    m_backend.StopNotices();
    m_noticesStarted = false;
  }
  m_bWorkerRun.store(0, std::memory_order_release);
  // The worker may be waiting for a report: closing the link ends that wait at once. No closing
  // packet here; a system close has already sent it through Disconnect.
  m_transport.Close();
  if (m_worker.joinable()) m_worker.join();
}

// ---------------------------------------------------------------- devices

bool CVeltISPDlg::FindController() {
  m_bConnected.store(0, std::memory_order_release);
  if (m_transport.IsOpen()) m_transport.Close();
  m_openProblem.clear();
  std::optional<link::FoundController> found;
  if (m_requiredPath.empty()) {
    found = link::FindController(m_backend, &m_openProblem);
  } else {
    OnePathBackend one(m_backend, m_requiredPath);
    found = link::FindController(one, &m_openProblem);
  }
  if (!found) return false;
  m_transport.Attach(std::move(found->device));
  m_strDevicePath = found->path;
  m_controllerPresent.store(true, std::memory_order_release);
  m_bCmdPending.store(0, std::memory_order_release);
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
    if (m_commandRunning.load()) {
      m_arrivalWaiting.store(true);
      if (m_commandRunning.load() || !m_arrivalWaiting.exchange(false)) {
        Trace("A controller arrived while the last update was ending; connecting it afterwards: " +
              notice.interfaceName);
        return;
      }
    }
    m_controllerPresent.store(true, std::memory_order_release);
    OnConnect();
  } else {
    if (!link::IsSameDevicePath(notice.interfaceName, m_strDevicePath)) return;
    m_controllerPresent.store(false, std::memory_order_release);
    Trace("Plug out");
    Disconnect();
  }
}

void CVeltISPDlg::OnConnect() {
  m_bCmdPending.store(0, std::memory_order_release);
  if (m_bConnected.load(std::memory_order_acquire)) {
    Disconnect();
    return;
  }
  Trace("Searching USB...");
  if (!FindController()) {
    HideAndDisable({kIdcUpdate});
    m_controls.Show(kIdcExit, true);
    HideAndDisable({kIdcStatusText, kIdcProgress, kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens,
                    kIdcDigitUnits, kIdcPercent});
    m_bConnected.store(0, std::memory_order_release);
    m_writeRefused = false;
    ShowIdleLine(false);
    TellState(ScreenState::Waiting);
    return;
  }
  const std::string refusal = WriteRefusal();
  m_writeRefused = !refusal.empty();
  if (m_writeRefused) {
    // Reading it stays possible (veltisp-cli info); writing the image does not, so Update is not
    // offered and the status line says why.
    Trace("Update refused: " + refusal);
    HideAndDisable({kIdcUpdate});
    m_controls.Show(kIdcExit, true);
  } else {
    m_controls.Show(kIdcUpdate, true);
    m_controls.Show(kIdcExit, false);
    m_controls.Enable(kIdcUpdate, true);
  }
  m_controls.Show(kIdcProgress, true);
  m_controls.SetProgress(kIdcProgress, 0);
  m_controls.Enable(kIdcProgress, true);
  HideAndDisable({kIdcResultMark});
  m_bConnected.store(1, std::memory_order_release);
  m_controls.SetPicture(kIdcStatusPicture, kBmpConnected);
  ShowIdleLine(m_writeRefused);
  m_controls.BringToFront();
  TellState(ScreenState::Connected);
}

void CVeltISPDlg::Disconnect() {
  if (m_transport.IsOpen()) {
    if (m_bConnected.load(std::memory_order_acquire)) m_transport.SendClosingPacket();
    m_transport.Close();
  }
  bool untaken = false;
  {
    std::lock_guard<std::mutex> lock(m_presentMutex);
    ++m_connection;
    HideAndDisable({kIdcStatusText, kIdcUpdate, kIdcProgress, kIdcResultMark, kIdcDigitHundreds,
                    kIdcDigitTens, kIdcDigitUnits, kIdcPercent});
    // A command the worker has not taken yet would otherwise vanish without an ending; one held
    // after a failure has had its ending already, and a running one gets it from the worker.
    untaken = m_bCmdPending.exchange(0, std::memory_order_acq_rel) == 1 &&
              m_bFailLatch.load(std::memory_order_acquire) == 0;
    m_transport.ResetCounters();
    m_controls.SetProgress(kIdcProgress, 0);
    m_bConnected.store(0, std::memory_order_release);
    m_controls.Show(kIdcExit, true);
    m_nCmdCount.store(0, std::memory_order_release);
    // Back to the waiting instructions, whatever the last picture was: a success or failure
    // picture would tell the person to unplug a controller that is no longer there.
    m_controls.SetPicture(kIdcStatusPicture, kBmpWaiting);
    m_writeRefused = false;
    ShowIdleLine(false);
    m_controls.RefreshCursor();
    TellState(ScreenState::Waiting);
  }
  // Outside the lock: the host may act on the ending at once.
  if (untaken) {
    DriverEvent ended;
    ended.kind = DriverEvent::Kind::Ended;
    ended.outcome.reason = "the controller was disconnected before the update started";
    Trace("Update failed: " + ended.outcome.reason);
    Tell(std::move(ended));
  }
}

// ---------------------------------------------------------------- commands

bool CVeltISPDlg::PlaceCommand(uint32_t code) {
  if (!m_bConnected.load(std::memory_order_acquire)) {
    Trace("Device not found");
    return false;
  }
  if (!m_transport.IsOpen()) {
    Trace("Invalid device!");
    return false;
  }
  if (m_bCmdPending.load(std::memory_order_acquire)) {
    Trace("Data in sending,try later!");
    return false;
  }
  if (m_writeRefused) {
    Trace("Update refused: " + WriteRefusal());
    return false;
  }
  m_transport.ResetCounters();
  m_nCommand.store(code, std::memory_order_release);
  m_bCmdPending.store(1, std::memory_order_release);
  m_controls.SetProgress(kIdcProgress, 0);
  m_controls.RefreshCursor();
  return true;
}

void CVeltISPDlg::OnUpdate() {
  m_nCmdCount.store(1, std::memory_order_release);
  m_CmdQueue[1].store(kCmdUpdateAprom, std::memory_order_release);
  // A press that PlaceCommand refuses changes nothing on the screen: after a failure the command
  // is held, and the picture must keep asking for the unplug.
  if (!IsCommandPending()) {
    m_controls.SetPicture(kIdcStatusPicture, kBmpConnected);
    m_controls.BringToFront();
  }
  PlaceCommand(m_CmdQueue[m_nCmdCount.load(std::memory_order_acquire)].load());
}

// ---------------------------------------------------------------- worker

void CVeltISPDlg::UpdateWorker(CVeltISPDlg* dlg) {
  while (dlg->m_bWorkerRun.load(std::memory_order_acquire)) dlg->WorkerPass();
}

void CVeltISPDlg::WorkerPass() {
  if (m_bCmdPending.load(std::memory_order_acquire) != 1) {
    m_bFailLatch.store(0, std::memory_order_release);
    m_clock.SleepMs(10);
    return;
  }
  if (m_bFailLatch.load(std::memory_order_acquire)) {
    // Held after a failure until the controller is unplugged. Sleep like an idle pass instead of
    // spinning a core for as long as the user leaves the controller in.
    m_clock.SleepMs(10);
    return;
  }
  // Taking the command decides the race with a Disconnect that clears it before it runs.
  int placed = 1;
  m_commandRunning.store(true);
  if (!m_bCmdPending.compare_exchange_strong(placed, 2, std::memory_order_acq_rel)) {
    m_commandRunning.store(false);
    ConnectWaitingArrival();
    return;
  }
  if (m_nCommand.load(std::memory_order_acquire) == kCmdUpdateAprom) {
    EndCommand(RunUpdateCommand());
  } else {
    // No other command exists; an unknown code must not keep the slot busy for ever.
    m_bCmdPending.store(0, std::memory_order_release);
    m_commandRunning.store(false);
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
    m_controllerPresent.store(true, std::memory_order_release);
    OnConnect();
  });
}

UpdateOutcome CVeltISPDlg::RunUpdateCommand() {
  UpdateOutcome outcome;
  Trace("To do CMD_UPDATE_APROM");
  ShowUpdateStarted();

  // Also refused here, whatever the host checked: nothing of a test image reaches a real chip.
  if (std::string refusal = WriteRefusal(); !refusal.empty()) {
    outcome.reason = std::move(refusal);
    return outcome;
  }
  const Result<btflash::LodImage>& image = m_image ? *m_image : firmware::EmbeddedImage();
  const std::vector<uint32_t>& checks =
      m_blockChecks ? *m_blockChecks : firmware::EmbeddedBlockChecks();
  if (!m_steps) m_steps = MakeChipSteps(*this, checks);

  if (!image.ok()) {
    outcome.reason = image.status().WithContext("the firmware image cannot be used").message();
    return outcome;
  }
  bool accepted = m_steps->CheckChipFamily(image->family);
  outcome.chipId = m_steps->ChipId();
  if (!accepted) {
    outcome.reason = m_steps->FailureReason();
    return outcome;
  }
  const btflash::ProgramOutcome programmed = m_steps->ProgramFlash(image->blocks);
  outcome.code = static_cast<int>(programmed.result);
  outcome.success = programmed.ok();
  if (!outcome.success) outcome.reason = programmed.status.message();
  return outcome;
}

void CVeltISPDlg::EndCommand(const UpdateOutcome& outcome) {
  if (outcome.success) {
    ShowSucceeded();
    Trace("Send success");
  } else {
    m_bFailLatch.store(1, std::memory_order_release);
    ShowFailed(outcome.reason);
    if (!outcome.reason.empty()) Trace("Update failed: " + outcome.reason);
    Trace("Send fail:progress=0%");
    m_nCmdCount.store(2, std::memory_order_release);
  }
  int count = m_nCmdCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  m_bCmdPending.store(0, std::memory_order_release);
  if (count > 0) {
    Trace("\r\n \r\nNext CMD...");
    PlaceCommand(m_CmdQueue[static_cast<size_t>(std::min(count, 10))].load());
  } else {
    m_controls.RefreshCursor();
  }
  DriverEvent ended;
  ended.kind = DriverEvent::Kind::Ended;
  ended.outcome = outcome;
  Tell(std::move(ended));
  // Posted after the outcome, so a host hears the old update end before a newcomer connects.
  m_commandRunning.store(false);
  ConnectWaitingArrival();
}

// ---------------------------------------------------------------- what the worker shows

template <class Show>
void CVeltISPDlg::PresentForCommand(Show&& show) {
  std::lock_guard<std::mutex> lock(m_presentMutex);
  if (m_connection == m_commandConnection && m_bConnected.load(std::memory_order_acquire)) show();
}

void CVeltISPDlg::ShowUpdateStarted() {
  m_digitsShown = 0;
  {
    std::lock_guard<std::mutex> lock(m_presentMutex);
    m_commandConnection = m_connection;
  }
  PresentForCommand([this] {
    // The line may still say how the last update ended.
    m_controls.SetText(kIdcStatusText, kStatusText);
    m_controls.SetDescription(kIdcStatusText, {});
    ShowAndEnable(kIdcStatusText);
    HideAndDisable({kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent});
    TellState(ScreenState::Updating);
  });
}

void CVeltISPDlg::ShowSucceeded() {
  PresentForCommand([this] {
    m_controls.SetPicture(kIdcStatusPicture, kBmpSucceeded);
    m_controls.BringToFront();
    HideAndDisable({kIdcUpdate});
    // The picture after a success is the connected one; the line says that it is done and what
    // comes next.
    m_controls.SetText(kIdcStatusText, kStatusSucceededText);
    ShowAndEnable(kIdcStatusText);
    m_controls.SetPicture(kIdcResultMark, kBmpPass);
    m_controls.SetProgress(kIdcProgress, 100);
    TellState(ScreenState::Succeeded);
  });
}

void CVeltISPDlg::ShowFailed(const std::string& reason) {
  PresentForCommand([&] {
    m_controls.SetPicture(kIdcStatusPicture, kBmpUnplug);
    m_controls.BringToFront();
    m_controls.Beep();
    ShowAndEnable(kIdcResultMark);
    m_controls.SetPicture(kIdcResultMark, kBmpFail);
    // The command is held until the unplug, so Update could do nothing: it goes, and the status
    // line says what to do instead of "UPDATING". The reason, as the command line prints it, is
    // there for whoever asks for it.
    HideAndDisable({kIdcUpdate});
    m_controls.SetText(kIdcStatusText, kStatusFailedText);
    m_controls.SetDescription(kIdcStatusText,
                              "Update failed: " + (reason.empty() ? "no reason given" : reason));
    ShowAndEnable(kIdcStatusText);
    // The bar goes back to 0 when the command is put back; the percentage goes with it.
    HideAndDisable({kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent});
    TellState(ScreenState::Failed);
  });
}

// ---------------------------------------------------------------- reports and progress

bool CVeltISPDlg::WriteReport(const btflash::Report& report) {
  m_OutReport.fill(0);
  std::copy(report.begin(), report.end(), m_OutReport.begin());
  return m_transport.WriteReport(m_OutReport.data());
}

bool CVeltISPDlg::ReadReport(btflash::Report& report, uint32_t limitMs) {
  // The update command waits longer for the chip than anything else.
  const uint32_t timeout = m_nCommand.load(std::memory_order_acquire) == kCmdUpdateAprom
                               ? link::kReadTimeoutUpdateMs
                               : link::kReadTimeoutOtherMs;
  if (!m_transport.ReadReport(m_InReport.data(), std::min(timeout, limitMs))) return false;
  std::copy(m_InReport.begin(), m_InReport.begin() + 64, report.begin());
  return true;
}

bool CVeltISPDlg::LinkUp() const {
  // Up only on the link the command started on: a Disconnect since then means the link was cut,
  // and nobody knows what the chip did meanwhile, whatever is attached under its path now.
  std::lock_guard<std::mutex> lock(m_presentMutex);
  return m_connection == m_commandConnection &&
         m_controllerPresent.load(std::memory_order_acquire) && m_transport.IsUsable();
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
