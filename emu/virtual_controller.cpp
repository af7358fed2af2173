// The emulated controller's server, the parts that are the same on every system: requests to the
// server thread, the serving loop, snapshots of the model, the end of a session. The transport (a
// socket, or a named pipe on Windows) is in virtual_controller_socket.cpp and
// virtual_controller_pipe.cpp: making and closing the listener and the connection, and the loop's
// wait, send and what the host left behind.
#include "emu/virtual_controller.h"

#include <algorithm>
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

void VirtualController::SetLatency(std::chrono::microseconds latency) {
  latency_us_.store(std::max<int64_t>(0, latency.count()));
}

void VirtualController::Serve() {
  SteadyClock::time_point next_io = SteadyClock::now();
  std::optional<SteadyClock::time_point> replug_at;

  for (;;) {
    std::vector<Request> requests;
    {
      std::lock_guard lock(mu_);
      requests.swap(requests_);
    }
    bool stop = false;
    for (const Request& r : requests) {
      if (!Carry(r.want)) stop = true;
      replug_at.reset();
      {
        std::lock_guard lock(mu_);
        done_request_ = r.id;
      }
      cv_.notify_all();
    }
    if (stop) return;

    SteadyClock::time_point now = SteadyClock::now();
    if (replug_at && now >= *replug_at) {
      replug_at.reset();
      OpenListener();
    }

    // While a report is still "on the wire" the connection is left alone until the pacing time is
    // up, so that a hang-up cannot end the wait over and over before then.
    const bool pacing = Connected() && now < next_io;
    std::optional<SteadyClock::time_point> deadline = replug_at;
    if (pacing && (!deadline || next_io < *deadline)) deadline = next_io;
    std::optional<std::chrono::nanoseconds> timeout;
    if (deadline) {
      timeout = std::max(std::chrono::nanoseconds(0),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now));
    }

    const Wake wake = WaitForHost(pacing, !outgoing_.empty(), timeout);
    now = SteadyClock::now();
    switch (wake.what) {
      case Wake::What::kNothing:
        break;
      case Wake::What::kConnected:
        outgoing_.clear();
        next_io = now;
        {
          std::lock_guard lock(mu_);
          model_.BeginSession();
        }
        PassOnLog();
        break;
      case Wake::What::kCanSend:
        switch (SendAnswer(outgoing_.front())) {
          case Sent::kLater:
            break;
          case Sent::kHostGone:
            // The host let go while answers were still on their way; what it wrote before that
            // (its closing packet above all) still reaches the controller, as it would over USB.
            TakeWhatTheHostSent();
            EndConnection();
            break;
          case Sent::kDone:
            outgoing_.pop_front();
            next_io = now + std::chrono::microseconds(latency_us_.load());
            break;
        }
        break;
      case Wake::What::kReport: {
        bool unplug = false;
        {
          std::lock_guard lock(mu_);
          for (Report& r : model_.OnOutputReport(wake.report, wake.size)) outgoing_.push_back(r);
          unplug = model_.Stats().unplug_requested;
        }
        PassOnLog();
        next_io = now + std::chrono::microseconds(latency_us_.load());
        if (unplug) {
          CloseListener();
          EndConnection();
          if (options_.replug_after_ms >= 0)
            replug_at = now + std::chrono::milliseconds(options_.replug_after_ms);
        }
        break;
      }
      case Wake::What::kHostGone:
        TakeWhatTheHostSent();
        EndConnection();
        break;
      case Wake::What::kHostClosed:
        EndConnection();
        break;
    }
  }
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
