#include "app/session/fleet.h"

#include "base/clock.h"
#include "base/trace.h"
#include "link/discovery.h"

namespace veltisp::app {

Fleet::Fleet(link::HidBackend& backend, Clock& clock, UiPoster post)
    : backend_(backend), clock_(clock), post_(std::move(post)) {}

Fleet::~Fleet() {
  alive_->store(false, std::memory_order_release);
  if (watching_) backend_.StopNotices();
  running_.clear();  // each session shuts its driver down
}

bool Fleet::WatchNotices() {
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  UiPoster post = post_;
  noticeSource_ = backend_.StartNotices([this, alive, post](const link::DeviceNotice& n) {
    post([this, alive, n] {
      auto a = alive.lock();
      if (a && a->load(std::memory_order_acquire)) OnNotice(n);
    });
  });
  watching_ = true;
  return !noticeSource_.empty();
}

size_t Fleet::StartAll() {
  size_t started = 0;
  for (const link::DeviceInfo& controller : link::ListControllers(backend_)) {
    if (running_.count(controller.path) || updated_.count(controller.path)) continue;
    Start(controller);
    ++started;
  }
  return started;
}

void Fleet::Start(const link::DeviceInfo& controller) {
  Update& update = running_[controller.path];
  update.controller = controller;
  update.startMs = clock_.TickMs();
  if (onSeen) onSeen(controller);
  update.session = Session::OnBackend(backend_, controller.path, clock_, post_, allowTestFirmware_, captureFolder_);
  if (image_) update.session->Driver().SetImage(image_, blockChecks_);
  const std::string path = controller.path;
  update.session->Listen([this, path](const DriverEvent& event) { OnEvent(path, event); });
  CVeltISPDlg& driver = update.session->Driver();
  driver.StartWorker();
  driver.OnConnect();
  if (!driver.IsConnected()) {
    UpdateOutcome outcome;
    outcome.Fail(UpdateStep::kStart,
                 !driver.OpenStatus().ok()
                     ? driver.OpenStatus()
                     : Status(ErrorKind::kLinkLost, "the controller could not be opened"));
    End(update, outcome);
    return;
  }
  TraceLine("Updating " + path);
  driver.OnUpdate();
  if (driver.IsCommandPending()) {
    if (onStarted) onStarted(controller);
  } else {
    UpdateOutcome outcome;
    std::string refusal = driver.WriteRefusal();
    outcome.Fail(UpdateStep::kStart,
                 !refusal.empty() ? Status(ErrorKind::kRefused, std::move(refusal))
                                  : Status(ErrorKind::kIo, "the update could not be started"));
    End(update, outcome);
  }
}

void Fleet::OnEvent(const std::string& path, const DriverEvent& event) {
  auto it = running_.find(path);
  if (it == running_.end() || it->second.ended) return;
  if (event.kind == DriverEvent::Kind::Progress && onProgress) onProgress(it->second.controller, event.percent);
  if (event.kind == DriverEvent::Kind::Waiting && onWaiting) onWaiting(it->second.controller, event.waitLeftMs, event.waitStarted);
  if (event.kind == DriverEvent::Kind::Ended) End(it->second, event.outcome);
}

void Fleet::End(Update& update, UpdateOutcome outcome) {
  update.ended = true;
  // Lets go of the controller with the closing packet, as the window does when it is unplugged.
  update.session->Driver().Disconnect();
  FleetResult result;
  result.controller = update.controller;
  result.outcome = std::move(outcome);
  result.seconds = static_cast<double>(clock_.TickMs() - update.startMs) / 1000.0;
  result.keptCapture = update.session->Recorder().LastCapture();
  if (!update.unplugged) updated_.insert(update.controller.path);
  // The session goes in a task of its own: this may run inside one of its own listeners.
  const std::string path = update.controller.path;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  post_([this, alive, path] {
    auto a = alive.lock();
    if (!a || !a->load(std::memory_order_acquire)) return;
    auto it = running_.find(path);
    const bool unplugged = it != running_.end() && it->second.unplugged;
    if (it != running_.end()) running_.erase(it);
    // What was plugged in under its path while its update was ending was passed over as
    // "running": it is a new arrival now.
    if (unplugged && onArrival) onArrival();
  });
  if (onEnded) onEnded(result);
}

void Fleet::OnNotice(const link::DeviceNotice& notice) {
  if (notice.kind == link::DeviceNotice::Kind::Arrival) {
    if (link::IsControllerArrival(backend_, notice.interfaceName) && onArrival) onArrival();
    return;
  }
  std::string known;  // the path of the controller that went, when it is one of the fleet's
  for (auto& [path, update] : running_) {
    if (!link::IsSameDevicePath(notice.interfaceName, path)) continue;
    // Said once, even when the removal was heard twice (the system's notice and the link's own).
    if (!update.unplugged) known = path;
    update.unplugged = true;
    if (!update.ended) update.session->Driver().OnDeviceChange(notice);
  }
  for (auto it = updated_.begin(); it != updated_.end();) {
    if (!link::IsSameDevicePath(notice.interfaceName, *it)) {
      ++it;
      continue;
    }
    if (known.empty() && !running_.count(*it)) known = *it;
    it = updated_.erase(it);
  }
  if (!known.empty() && onUnplugged) onUnplugged(known);
}

void Fleet::InterruptAll() {
  for (auto& [path, update] : running_)
    if (!update.ended) update.session->Driver().Disconnect();
}

}  // namespace veltisp::app
