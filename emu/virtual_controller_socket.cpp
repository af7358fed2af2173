// The socket server of the emulated controller; see virtual_controller.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "emu/virtual_controller.h"

namespace veltisp::emu {
namespace {

std::string SocketName(const VirtualControllerOptions& o) { return VirtualControllerFileName(o); }

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

VirtualController::VirtualController(VirtualControllerOptions options)
    : options_(std::move(options)),
      path_(options_.dir + "/" + SocketName(options_)),
      latency_us_(options_.latency_us),
      model_(options_.controller) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    last_error_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

VirtualController::~VirtualController() {
  if (!thread_.joinable()) return;
  Submit(Want::kStop);
  thread_.join();
  close(wake_fd_);
}

bool VirtualController::WakeServer(std::string* error) {
  const uint64_t one = 1;
  // The eventfd counter cannot overflow with one request at a time per caller.
  if (write(wake_fd_, &one, sizeof one) >= 0) return true;
  *error = std::string("eventfd write failed: ") + std::strerror(errno);
  return false;
}

// The socket is bound under a hidden name and renamed into place only once it listens, so
// whoever sees the file appear can connect at once.
bool VirtualController::OpenListener() {
  std::string error;
  const std::string hidden = options_.dir + "/." + SocketName(options_) + ".plugging";
  sockaddr_un addr{};
  int fd = -1;
  if (!FillAddress(hidden, addr)) {
    error = "socket path too long: " + path_;
  } else if ((fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
    error = std::string("socket: ") + std::strerror(errno);
  } else {
    unlink(hidden.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      error = "bind " + hidden + ": " + std::strerror(errno);
    } else if (listen(fd, 4) != 0) {
      error = std::string("listen: ") + std::strerror(errno);
      unlink(hidden.c_str());
    } else if (rename(hidden.c_str(), path_.c_str()) != 0) {
      error = "rename to " + path_ + ": " + std::strerror(errno);
      unlink(hidden.c_str());
    }
  }
  if (!error.empty()) {
    if (fd >= 0) close(fd);
    std::lock_guard lock(mu_);
    last_error_ = error;
    return false;
  }
  listen_fd_ = fd;
  std::lock_guard lock(mu_);
  plugged_ = true;
  return true;
}

// Unplugging: the file goes first, so a tool watching the directory sees the removal, then the
// listening socket closes.
void VirtualController::CloseListener() {
  if (listen_fd_ < 0) return;
  unlink(path_.c_str());
  close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard lock(mu_);
  plugged_ = false;
}

bool VirtualController::Listening() const { return listen_fd_ >= 0; }

bool VirtualController::CloseConnection() {
  if (conn_fd_ < 0) return false;
  close(conn_fd_);
  conn_fd_ = -1;
  return true;
}

void VirtualController::TakeWhatTheHostSent() {
  uint8_t buffer[4096];
  bool resetSeen = false;
  for (;;) {
    const ssize_t got = recv(conn_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // A host that closes while our answers are still unread makes the kernel report a reset,
    // once, ahead of the reports it wrote before closing; those are still there to be read.
    if (got < 0 && errno == ECONNRESET && !resetSeen) {
      resetSeen = true;
      continue;
    }
    if (got <= 0) break;
    std::lock_guard lock(mu_);
    model_.OnOutputReport(buffer, static_cast<size_t>(got));
  }
  PassOnLog();
}

bool VirtualController::Connected() const { return conn_fd_ >= 0; }

VirtualController::Wake VirtualController::WaitForHost(
    bool pacing, bool answering, std::optional<std::chrono::nanoseconds> timeout) {
  // While pacing, the connection is left out of the poll set.
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = pollfd{wake_fd_, POLLIN, 0};
  const nfds_t listen_at = n;
  if (listen_fd_ >= 0 && conn_fd_ < 0) fds[n++] = pollfd{listen_fd_, POLLIN, 0};
  const nfds_t conn_at = n;
  if (conn_fd_ >= 0 && !pacing)
    fds[n++] = pollfd{conn_fd_, static_cast<short>(POLLIN | (answering ? POLLOUT : 0)), 0};
  timespec wait{};
  if (timeout) {
    const int64_t ns = timeout->count();
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  if (ppoll(fds, n, timeout ? &wait : nullptr, nullptr) < 0) {
    if (errno != EINTR) {
      std::lock_guard lock(mu_);
      last_error_ = std::string("poll: ") + std::strerror(errno);
    }
    return {};
  }
  if (fds[0].revents & POLLIN) {
    uint64_t count = 0;
    if (read(wake_fd_, &count, sizeof count) < 0) {
      // Nothing to do: a wake-up already consumed still leaves the request queue to look at.
    }
    return {};
  }

  if (listen_at < n && fds[listen_at].fd == listen_fd_ && (fds[listen_at].revents & POLLIN)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return {};
    conn_fd_ = fd;
    return {Wake::What::kConnected};
  }

  if (conn_at >= n || fds[conn_at].fd != conn_fd_) return {};
  const short revents = fds[conn_at].revents;
  if ((revents & POLLOUT) && answering) return {Wake::What::kCanSend};
  if (revents & POLLIN) {
    const ssize_t got = recv(conn_fd_, received_, sizeof received_, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (got < 0) return {Wake::What::kHostGone};
    if (got == 0) return {Wake::What::kHostClosed};
    return {Wake::What::kReport, received_, static_cast<size_t>(got)};
  }
  if (revents & (POLLHUP | POLLERR)) return {Wake::What::kHostGone};
  return {};
}

VirtualController::Sent VirtualController::SendAnswer(const Report& report) {
  const ssize_t sent = send(conn_fd_, report.data(), kReportSize, MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kLater;
  return sent < 0 ? Sent::kHostGone : Sent::kDone;
}

}  // namespace veltisp::emu
