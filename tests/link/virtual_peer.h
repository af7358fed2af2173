// Test helpers for the link: a scratch directory of virtual USB ports, a device side that a test
// scripts by hand, and a recorder of trace lines.
//
// The device side is deliberately written here with plain sockets, not with the backend's code, so
// that a mistake in the backend cannot hide behind the same mistake in its peer.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/trace.h"
#include "tests/support/run.h"

namespace veltisp::link::testing {

// A short folder of virtual USB ports, its paths as the link speaks of them: strings.
class TempDir : public veltisp::testing::ShortScratchDir {
 public:
  std::string path() const { return ShortScratchDir::path().string(); }
  std::string operator/(const std::string& name) const { return path() + "/" + name; }
};

// The device side of one virtual HID device: a listening socket at `path` (bound under a temporary
// name and renamed into place, as a real server does) and, after Accept(), the connection.
class DevicePeer {
 public:
  explicit DevicePeer(const std::string& path, bool listen = true) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A temporary name outside the "<vid>-<pid>-<name>" pattern, so it never counts as a device.
    const std::string tmp = std::filesystem::path(path).parent_path() /
                            (".tmp-" + std::filesystem::path(path).filename().string());
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tmp.c_str());
    ok_ = listener_ >= 0 &&
          ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (!listen || ::listen(listener_, 4) == 0) && ::rename(tmp.c_str(), path.c_str()) == 0;
  }
  ~DevicePeer() {
    Hangup();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // True when a host connection waits to be accepted (the device was opened).
  bool Pending() const {
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool Accept() {
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  int fd() const { return conn_; }

  bool Send(const std::vector<uint8_t>& datagram) {
    return ::send(conn_, datagram.data(), datagram.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(datagram.size());
  }
  // One datagram the host wrote; false when none arrives within `wait_ms` real time or the host has
  // hung up and nothing is left.
  bool Receive(std::vector<uint8_t>* datagram, int wait_ms = 0) {
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1 || !(p.revents & POLLIN)) return false;
    uint8_t buf[512];
    ssize_t n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 || (n == 0 && (p.revents & POLLHUP))) return false;  // nothing, or the host hung up
    datagram->assign(buf, buf + n);
    return true;
  }
  void Hangup() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
  bool ok_ = false;
};

// Collects trace lines (text only: time of day and line end removed).
class TraceRecorder {
 public:
  TraceRecorder() {
    id_ = AttachTraceDestination([this](const std::string& line) {
      std::string text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // " (HH:MM:SS)" at the end is the time of day.
      if (text.size() >= 11 && text[text.size() - 11] == ' ' && text[text.size() - 10] == '(' &&
          text.back() == ')') {
        text.resize(text.size() - 11);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(text);
    });
  }
  ~TraceRecorder() { DetachTraceDestination(id_); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  int id_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace veltisp::link::testing
