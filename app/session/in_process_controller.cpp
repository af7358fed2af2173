#include "app/session/in_process_controller.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "app/session/devices.h"
#include "base/clock.h"
#include "base/trace.h"
#include "emu/settings.h"

namespace veltisp::app {

namespace {
// Ticks of the clock, which wrap: `a` is later than `b` when the difference is positive.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
uint32_t Later(uint32_t a, uint32_t b) { return After(a, b) ? a : b; }
}  // namespace

struct InProcessController::State {
  State(emu::ControllerConfig config, uint32_t latencyUs, Clock& clock)
      : model(std::move(config)), latencyMs((latencyUs + 999) / 1000), clock(clock), nextIo(clock.TickMs()) {}

  std::mutex mutex;
  std::condition_variable changed;
  emu::ControllerModel model;
  // The pacing, on the program's clock and so in its whole milliseconds: a test on a manual clock
  // runs a paced update in no real time, and one at real speed sees USB's pace.
  const uint32_t latencyMs;
  Clock& clock;
  bool plugged = false;
  // Each open is a new connection; a device of an older one answers Gone.
  uint64_t connection = 0;
  struct Answer {
    uint32_t due;  // tick
    emu::Report report;
  };
  std::deque<Answer> answers;
  uint32_t nextIo;  // tick before which the link takes no report
  // The backends' notice sinks, by backend.
  std::map<const void*, std::function<void(const link::DeviceNotice&)>> sinks;

  // Pulls the controller out; the caller tells the sinks once the lock is let go.
  void UnplugLocked() {
    plugged = false;
    ++connection;
    answers.clear();
    changed.notify_all();
  }

  void Tell(link::DeviceNotice::Kind kind) {
    std::vector<std::function<void(const link::DeviceNotice&)>> targets;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& [_, sink] : sinks) targets.push_back(sink);
    }
    link::DeviceNotice notice;
    notice.kind = kind;
    notice.interfaceName = kPath;  // link::IsControllerArrival compares it upper-cased
    for (auto& sink : targets) sink(notice);
  }
};

namespace {

using State = InProcessController::State;

class InProcessDevice final : public link::HidDevice {
 public:
  InProcessDevice(std::shared_ptr<State> state, uint64_t connection)
      : state_(std::move(state)), connection_(connection), path_(InProcessController::kPath) {}

  const std::string& Path() const override { return path_; }

  link::IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) override {
    bool pulledOut = false;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      Clock& clock = state_->clock;
      // A report takes the link's latency before the controller has it, as on a USB endpoint.
      const uint32_t start = clock.TickMs();
      const uint32_t at = Later(start, state_->nextIo);
      if (at - start > timeout_ms) return {link::IoStatus::TimedOut};
      for (;;) {
        if (Gone()) return GoneResult();
        const uint32_t now = clock.TickMs();
        if (!After(at, now)) break;
        clock.WaitCondition(state_->changed, lock, at - now);
      }
      const uint32_t now = clock.TickMs();
      state_->nextIo = now + state_->latencyMs;
      std::vector<emu::Report> replies = state_->model.OnOutputReport(report, len);
      for (const emu::Report& reply : replies) {
        const uint32_t last = state_->answers.empty() ? now : state_->answers.back().due;
        state_->answers.push_back({Later(now, last) + state_->latencyMs, reply});
      }
      if (state_->model.Stats().unplug_requested) {
        state_->UnplugLocked();
        pulledOut = true;
      }
      state_->changed.notify_all();
    }
    if (pulledOut) {
      TraceLine("Simulated controller pulled out (unplug fault)");
      state_->Tell(link::DeviceNotice::Kind::Removal);
    }
    return {link::IoStatus::Ok, len};
  }

  link::IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    Clock& clock = state_->clock;
    const uint32_t start = clock.TickMs();
    for (;;) {
      if (Gone()) return GoneResult();
      const uint32_t now = clock.TickMs();
      if (!state_->answers.empty() && !After(state_->answers.front().due, now)) break;
      const uint32_t waited = now - start;
      if (waited >= wait_ms) return {link::IoStatus::TimedOut};
      uint32_t left = wait_ms - waited;
      if (!state_->answers.empty()) left = std::min(left, state_->answers.front().due - now);
      clock.WaitCondition(state_->changed, lock, left);
    }
    const emu::Report report = state_->answers.front().report;
    state_->answers.pop_front();
    const size_t n = std::min(cap, report.size());
    std::memcpy(buf, report.data(), n);
    return {link::IoStatus::Ok, n};
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    shut_ = true;
    state_->changed.notify_all();
  }

  // Pulled out, or plugged in again since: either way not the connection this device was.
  bool HungUp() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return Gone();
  }

 private:
  bool Gone() const { return shut_ || !state_->plugged || state_->connection != connection_; }  // mutex held
  // With the code the system backends give: closed by the host, or pulled out.
  link::IoResult GoneResult() const { return {link::IoStatus::Gone, 0, shut_ ? ECANCELED : ENODEV}; }  // mutex held

  std::shared_ptr<State> state_;
  const uint64_t connection_;
  const std::string path_;
  bool shut_ = false;  // guarded by state_->mutex
};

class InProcessBackend final : public link::HidBackend {
 public:
  explicit InProcessBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~InProcessBackend() override { StopNotices(); }

  std::vector<link::DeviceInfo> Enumerate() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->plugged) return {};
    link::DeviceInfo info;
    info.path = InProcessController::kPath;
    info.vendorId = link::kControllerVendorId;
    info.productId = link::kControllerProductId;
    info.manufacturer = "veltisp";
    info.product = "Simulated controller";
    return {info};
  }

  std::shared_ptr<link::HidDevice> Open(const std::string& path, link::OpenFailure* failure) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (path != InProcessController::kPath || !state_->plugged) {
      if (failure) failure->message = "the simulated controller is not plugged in";
      return nullptr;
    }
    // A new connection: the model starts a session, and what the last one left unread is gone.
    ++state_->connection;
    state_->answers.clear();
    state_->model.BeginSession();
    state_->changed.notify_all();
    return std::make_shared<InProcessDevice>(state_, state_->connection);
  }

  std::string ArrivalMatchKey() const override { return "IN-PROCESS:1D79-1234-SIM"; }

  std::string StartNotices(std::function<void(const link::DeviceNotice&)> sink) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->sinks[this] = std::move(sink);
    return "the simulated controller, in this program";
  }

  void StopNotices() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->sinks.erase(this);
  }

  bool ReachesRealControllers() const override { return false; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

Result<emu::ControllerConfig> SimulatedControllerConfig(const DeviceOptions& options) {
  emu::ControllerConfig config;
  for (const std::string& fault : options.faults) {
    std::string error;
    if (!emu::ParseFault(fault, config.faults, error)) return Status{ErrorKind::kBadInput, error};
  }
  if (!options.chipId.empty()) {
    uint64_t chipId = 0;
    if (!emu::ParseNumber(options.chipId, 0, UINT32_MAX, chipId)) {
      return Status{ErrorKind::kBadInput, "--chip-id needs a 32-bit word, e.g. 0x58560000"};
    }
    config.chip_id = static_cast<uint32_t>(chipId);
  }
  return config;
}

InProcessController::InProcessController(emu::ControllerConfig config, uint32_t latencyUs, Clock& clock)
    : state_(std::make_shared<State>(std::move(config), latencyUs, clock)) {}

InProcessController::~InProcessController() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->UnplugLocked();
}

std::unique_ptr<link::HidBackend> InProcessController::MakeBackend() {
  return std::make_unique<InProcessBackend>(state_);
}

void InProcessController::Plug() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->plugged) return;
    state_->plugged = true;
  }
  TraceLine("Simulated controller plugged in");
  state_->Tell(link::DeviceNotice::Kind::Arrival);
}

void InProcessController::Unplug() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->plugged) return;
    state_->UnplugLocked();
  }
  TraceLine("Simulated controller unplugged");
  state_->Tell(link::DeviceNotice::Kind::Removal);
}

bool InProcessController::IsPlugged() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->plugged;
}

std::vector<uint8_t> InProcessController::Flash() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->model.Flash();
}

emu::ControllerStats InProcessController::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->model.Stats();
}

}  // namespace veltisp::app
