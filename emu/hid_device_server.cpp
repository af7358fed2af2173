// The part of the kernel-side servers that does not depend on how the device reaches the host: the
// model's sessions, the stderr lines, the replug timer and the poll loop.
#include "emu/hid_device_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veltisp::emu {

HidDeviceServer::HidDeviceServer(const HidDeviceOptions& options)
    : options_(options), model_(options_.controller) {}

void HidDeviceServer::Say(const std::string& line) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "veltisp-emu: [%ld.%03ld] %s\n", static_cast<long>(now.tv_sec),
               now.tv_nsec / 1000000, line.c_str());
}

void HidDeviceServer::BeginSession() {
  model_.BeginSession();
  in_session_ = true;
  outputs_this_session_ = 0;
  inputs_this_session_ = 0;
}

void HidDeviceServer::EndSession() {
  in_session_ = false;
  ++sessions_ended_;
  PassOnLog();
  Say("session ended: " + std::to_string(outputs_this_session_) + " output reports, " +
      std::to_string(inputs_this_session_) + " input reports");
  if (options_.on_session_end) options_.on_session_end(model_.Stats());
}

void HidDeviceServer::PassOnLog() {
  const std::vector<std::string>& log = model_.Log();
  // The model stops appending at its cap; start over if it ever shrinks.
  if (log_seen_ > log.size()) log_seen_ = 0;
  if (options_.on_log) {
    for (size_t i = log_seen_; i < log.size(); ++i) options_.on_log(log[i]);
  }
  log_seen_ = log.size();
}

bool HidDeviceServer::OnOutput(const uint8_t* data, size_t size) {
  if (!plugged_) return false;
  if (!in_session_) BeginSession();  // an output report always comes through an open node
  // The model takes the report as the driver carries it, with its ID byte in front. uhid passes
  // hidraw's leading 0 through; a USB gadget gets the report without it: put the 0 back.
  uint8_t report[kReportSize] = {};
  if (size == kPayloadSize) {
    std::memcpy(report + 1, data, size);
    data = report;
    size = kReportSize;
  }
  ++outputs_this_session_;
  const uint32_t closing_before = model_.Stats().closing_packets;
  for (const Report& answer : model_.OnOutputReport(data, size)) {
    if (SendInput(answer.data() + 1)) {
      ++inputs_this_session_;
    } else {
      Say(std::string("an input report was lost: ") + std::strerror(errno));
    }
  }
  PassOnLog();
  const ControllerStats& s = model_.Stats();
  const bool closing = s.closing_packets != closing_before;
  if (closing) Say("closing packet number " + std::to_string(s.closing_packet_number));
  if (s.unplug_requested) {
    Say("unplug fault after output report " + std::to_string(outputs_this_session_));
    Unplug();
    if (options_.replug_after_ms >= 0) {
      replug_at_ = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(options_.replug_after_ms);
    }
  }
  return closing;
}

int HidDeviceServer::Serve(int signal_fd, bool once) {
  PrepareToServe();
  for (;;) {
    int timeout_ms = -1;
    if (replug_at_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *replug_at_ - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    const int device_fd = DeviceFd();
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {device_fd, POLLIN, 0}};
    const int ready = ::poll(fds, device_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      last_error_ = std::string("poll: ") + std::strerror(errno);
      return 1;
    }
    if (replug_at_ && std::chrono::steady_clock::now() >= *replug_at_ && !Plug()) return 1;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
          Unplug();
        } else if (info.ssi_signo == SIGUSR2) {
          if (!Plug()) Say("cannot plug in: " + last_error_);
        } else {
          return 0;
        }
      }
    }
    // A signal may have unplugged the device and closed the descriptor polled above.
    if (device_fd < 0 || device_fd != DeviceFd()) continue;
    if (fds[1].revents & POLLIN) {
      const uint32_t ended = sessions_ended_;
      Step step;
      while ((step = HandleDeviceEvent()) == Step::kHandled) {
      }
      if (step == Step::kFailed) return 1;
      if (once && sessions_ended_ != ended) return 0;
    }
    if (DeviceFd() >= 0 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      last_error_ = DevicePath() + " failed";
      return 1;
    }
  }
}

}  // namespace veltisp::emu
