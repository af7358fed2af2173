// The emulated controller's server, the parts that are the same on every system: requests to the
// server thread, snapshots of the model, the end of a session. The transport (a socket, or a named
// pipe on Windows) is in virtual_controller_socket.cpp and virtual_controller_pipe.cpp.
#include "emu/virtual_controller.h"

#include <cstdio>
#include <utility>

namespace veltisp::emu {

std::string VirtualControllerFileName(const VirtualControllerOptions& o) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x-%04x-", o.vendor_id, o.product_id);
  return ids + o.name;
}

bool VirtualController::Plug() { return Submit(Want::kPlugged); }

void VirtualController::Unplug() { Submit(Want::kUnplugged); }

bool VirtualController::IsPlugged() const {
  std::lock_guard lock(mu_);
  return plugged_;
}

std::string VirtualController::SocketPath() const { return path_; }

std::string VirtualController::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

ControllerStats VirtualController::Stats() const {
  std::lock_guard lock(mu_);
  return model_.Stats();
}

std::vector<uint8_t> VirtualController::Flash() const {
  std::lock_guard lock(mu_);
  return model_.Flash();
}

std::vector<std::string> VirtualController::Log() const {
  std::lock_guard lock(mu_);
  return model_.Log();
}

uint32_t VirtualController::SessionsEnded() const {
  std::lock_guard lock(mu_);
  return sessions_ended_;
}

bool VirtualController::WaitForSessionsEnded(uint32_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sessions_ended_ >= count; });
}

// Hands a request to the server thread and waits until it has been carried out, so that on
// return the socket file exists (or is gone) as asked. Must not be called from a callback, which
// runs on the server thread.
bool VirtualController::Submit(Want want) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) return false;  // no server thread: the reason is in last_error_
  const uint64_t id = next_request_++;
  requests_.push_back(Request{want, id});
  std::string error;
  if (!WakeServer(&error)) last_error_ = error;
  cv_.wait(lock, [&] { return done_request_ >= id; });
  return plugged_;
}

bool VirtualController::Carry(Want want) {
  switch (want) {
    case Want::kPlugged:
      if (!Listening()) OpenListener();
      return true;
    case Want::kUnplugged:
      CloseListener();
      EndConnection();
      return true;
    case Want::kStop:
      CloseListener();
      EndConnection();
      return false;
  }
  return true;
}

void VirtualController::EndConnection() {
  if (!CloseConnection()) return;
  outgoing_.clear();
  ControllerStats stats;
  {
    std::lock_guard lock(mu_);
    ++sessions_ended_;
    stats = model_.Stats();
  }
  cv_.notify_all();
  PassOnLog();
  if (options_.on_session_end) options_.on_session_end(stats);
}

void VirtualController::PassOnLog() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    const std::vector<std::string>& log = model_.Log();
    lines.assign(log.begin() + static_cast<ptrdiff_t>(log_seen_), log.end());
    log_seen_ = log.size();
  }
  if (options_.on_log) {
    for (const std::string& line : lines) options_.on_log(line);
  }
}

}  // namespace veltisp::emu
