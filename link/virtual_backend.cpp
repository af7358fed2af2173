// The virtual backend: a directory of SOCK_SEQPACKET Unix sockets stands for the machine's USB
// ports.
//
// Each socket named "<vid>-<pid>-<name>" is one attached HID device. Opening connects to it; every
// datagram is one report exactly as the HID driver would carry it (byte 0 the report ID), in both
// directions, and a datagram of another length from the device side is a read of that many bytes.
// A socket with such a name appearing in the directory is an arrival, its removal (or the device
// side hanging up an opened connection) a removal. It does not serve devices: the emulator and the
// tests do that.
#include "link/virtual_backend.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/hex.h"
#include "link/backends.h"
#include "link/hangup_watch.h"
#include "link/hid.h"

namespace veltisp::link {

namespace {

IoResult Result(IoStatus status, size_t bytes = 0, int error = 0) { return {status, bytes, error}; }

// The host side of one connection. The descriptor is closed only when the last owner (the device
// and, while it watches for hang-up, the notice thread) lets go, so no thread ever polls a closed
// or reused descriptor; Shutdown() only ends the connection, which wakes every poll on it.
struct Connection {
  Connection(int f, std::string p) : fd(f), path(std::move(p)) {}
  ~Connection() { ::close(fd); }
  void Shutdown() {
    if (!shut.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd, SHUT_RDWR);
  }
  bool IsShut() const { return shut.load(std::memory_order_acquire); }

  const int fd;
  const std::string path;
  std::atomic<bool> shut{false};
};

class VirtualDevice final : public HidDevice {
 public:
  VirtualDevice(Clock& clock, std::shared_ptr<Connection> connection)
      : clock_(clock), conn_(std::move(connection)), watch_(::dup(conn_->fd)) {}
  ~VirtualDevice() override { Shutdown(); }

  const std::string& Path() const override { return conn_->path; }

  IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    const uint32_t start = clock_.TickMs();
    bool pollSaidWritable = false;
    for (;;) {
      if (conn_->IsShut()) return Result(IoStatus::Gone, 0, ECANCELED);
      // A datagram goes out whole or not at all, so a write that times out leaves nothing in
      // flight: the caller's buffer is free again as soon as this returns.
      ssize_t n = ::send(conn_->fd, report, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return Result(IoStatus::Ok, static_cast<size_t>(n));
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE || err == ECONNRESET || err == ENOTCONN)
        return Result(IoStatus::Gone, 0, err);
      if (err != EAGAIN && err != EWOULDBLOCK) return Result(IoStatus::Failed, 0, err);
      const uint32_t elapsed = clock_.TickMs() - start;
      if (elapsed >= timeout_ms) return Result(IoStatus::TimedOut);
      // Should poll ever call the socket writable while send still refuses, pause briefly instead
      // of turning this loop into a spin.
      if (pollSaidWritable) clock_.SleepMs(1);
      int r = clock_.PollFd(conn_->fd, POLLOUT, timeout_ms - elapsed);
      if (r < 0) return Result(IoStatus::Failed, 0, errno);
      pollSaidWritable = (r & POLLOUT) != 0;
    }
  }

  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    if (conn_->IsShut()) return Result(IoStatus::Gone, 0, ECANCELED);
    int r = clock_.PollFd(conn_->fd, POLLIN, wait_ms);
    if (conn_->IsShut()) return Result(IoStatus::Gone, 0, ECANCELED);
    if (r < 0) return Result(IoStatus::Failed, 0, errno);
    if (r == 0) return Result(IoStatus::TimedOut);
    for (;;) {
      ssize_t n = ::recv(conn_->fd, buf, cap, MSG_DONTWAIT);
      if (n > 0) return Result(IoStatus::Ok, static_cast<size_t>(n));
      if (n == 0) {
        // On a sequenced-packet socket recv() answers 0 both for an empty datagram and at end of
        // stream. Hang-up tells them apart: while the device side is connected it is a 0-byte
        // report; after it hung up, whatever was queued has been delivered and the device is gone.
        if (r & POLLHUP) return Result(IoStatus::Gone, 0, ENODEV);
        return Result(IoStatus::Ok, 0);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return Result(IoStatus::TimedOut);
      if (err == ECONNRESET || err == ENOTCONN) return Result(IoStatus::Gone, 0, ENODEV);
      return Result(IoStatus::Failed, 0, err);
    }
  }

  void Shutdown() override {
    // The watch first: our own shutdown is no hang-up of the device's.
    watch_.Stop();
    conn_->Shutdown();
  }

  // The device side closing its end hangs the socket up for good; a device served again under
  // the same name is another connection.
  bool HungUp() override { return conn_->IsShut() || watch_.HungUp(); }
  void WatchHangUp(std::function<void()> lost) override { watch_.Start(std::move(lost)); }

 private:
  Clock& clock_;
  std::shared_ptr<Connection> conn_;
  HangUpWatch watch_;  // on a duplicate of the connection's descriptor
  std::mutex writeMutex_;
};

// How long Open waits for a device whose server has its queue of connections full: one that has
// stopped accepting is given up rather than waited for without end.
constexpr uint32_t kConnectWaitMs = 250;
constexpr uint32_t kConnectRetryMs = 25;

class VirtualBackend final : public HidBackend {
 public:
  VirtualBackend(std::string dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~VirtualBackend() override {
    StopNotices();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  std::vector<DeviceInfo> Enumerate() override {
    std::vector<DeviceInfo> found;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
      uint16_t vid = 0, pid = 0;
      std::string name;
      if (!ParseVirtualDeviceFileName(e->d_name, &vid, &pid, &name)) continue;
      DeviceInfo info;
      info.path = PathOf(e->d_name);
      struct stat st {};
      if (::lstat(info.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      info.vendorId = vid;
      info.productId = pid;
      info.manufacturer = "Virtual";
      info.product = "Virtual HID device";
      info.serial = name;
      found.push_back(std::move(info));
    }
    ::closedir(d);
    std::sort(found.begin(), found.end(),
              [](const DeviceInfo& a, const DeviceInfo& b) { return a.path < b.path; });
    return found;
  }

  std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) override {
    auto fail = [&](int err, const std::string& what) -> std::shared_ptr<HidDevice> {
      if (failure) {
        failure->error = err;
        failure->permission = (err == EACCES || err == EPERM);
        failure->message = failure->permission
                               ? "No permission to connect to the virtual device " + path +
                                     ": check the socket file's owner and mode"
                               : what + " " + path + ": " + std::strerror(err);
      }
      return nullptr;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
      return fail(ENAMETOOLONG, "Cannot open the virtual device");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a blocking connect waits as long as the server's queue of connections stays
    // full, which for a server that never accepts is for ever, and holds up whoever opens. Reads and
    // writes do not care: they never block on the descriptor itself.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno, "Cannot make a socket for the virtual device");
    const uint32_t start = clock_.TickMs();
    for (;;) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN && clock_.TickMs() - start < kConnectWaitMs) {
        clock_.SleepMs(kConnectRetryMs);
        continue;
      }
      ::close(fd);
      if (err == EAGAIN) {
        if (failure) {
          failure->error = EAGAIN;
          failure->message = "The virtual device " + path + " does not accept connections (its server took none for " +
                             std::to_string(kConnectWaitMs) + " ms): restart the program that serves it";
        }
        return nullptr;
      }
      return fail(err, "Cannot connect to the virtual device");
    }
    auto conn = std::make_shared<Connection>(fd, path);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(opened_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
      opened_.push_back(conn);
    }
    Wake();
    return std::make_shared<VirtualDevice>(clock_, std::move(conn));
  }

  std::string ArrivalMatchKey() const override {
    return HexDigits(kControllerVendorId, 4) + "-" + HexDigits(kControllerProductId, 4) + "-";
  }

  std::string StartNotices(std::function<void(const DeviceNotice&)> sink) override {
    StopNotices();
    if (wakeFd_ < 0) return {};
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return {};
    if (::inotify_add_watch(in, dir_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) <
        0) {
      ::close(in);
      return {};
    }
    inotifyFd_ = in;
    stop_.store(false, std::memory_order_release);
    thread_ = std::thread([this, sink = std::move(sink)] { NoticeLoop(sink); });
    return "inotify on " + dir_;
  }

  bool ReachesRealControllers() const override { return false; }
  void StopNotices() override {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    Wake();
    thread_.join();
    ::close(inotifyFd_);
    inotifyFd_ = -1;
  }

 private:
  std::string PathOf(const char* name) const { return dir_ + "/" + name; }

  void Wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  // Runs on the notice thread: waits (without a time-out) for directory changes, a hang-up of an
  // opened connection, or a wake-up (stop, or a newly opened connection to watch).
  void NoticeLoop(const std::function<void(const DeviceNotice&)>& sink) {
    std::vector<std::shared_ptr<Connection>> watched;
    std::vector<pollfd> fds;
    while (!stop_.load(std::memory_order_acquire)) {
      watched.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(opened_, [&](const std::weak_ptr<Connection>& w) {
          auto c = w.lock();
          if (!c || c->IsShut()) return true;
          watched.push_back(std::move(c));
          return false;
        });
      }
      fds.assign({{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}});
      // Events 0: poll still reports hang-up and errors, and queued reports do not wake us.
      for (const auto& c : watched) fds.push_back({c->fd, 0, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stop_.load(std::memory_order_acquire)) return;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
      }
      if (fds[1].revents & POLLIN) ReadDirectoryChanges(sink);
      for (size_t i = 0; i < watched.size(); ++i) {
        if (!(fds[i + 2].revents & (POLLHUP | POLLERR))) continue;
        Connection& c = *watched[i];
        bool ours = c.IsShut();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          std::erase_if(opened_, [&](const std::weak_ptr<Connection>& w) {
            return !w.owner_before(watched[i]) && !watched[i].owner_before(w);
          });
        }
        if (!ours) sink({DeviceNotice::Kind::Removal, c.path});
      }
    }
  }

  void ReadDirectoryChanges(const std::function<void(const DeviceNotice&)>& sink) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // Only names that follow the device pattern count, so a server's temporary name is no
        // arrival.
        if (ev->len == 0 || !ParseVirtualDeviceFileName(ev->name, nullptr, nullptr, nullptr))
          continue;
        const std::string path = PathOf(ev->name);
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          struct stat st {};
          if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            sink({DeviceNotice::Kind::Arrival, path});
          }
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          sink({DeviceNotice::Kind::Removal, path});
        }
      }
    }
  }

  std::string dir_;
  Clock& clock_;
  int wakeFd_ = -1;
  int inotifyFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> opened_;  // connections whose hang-up is a removal
};

}  // namespace

std::unique_ptr<HidBackend> MakeVirtualBackend(const std::string& dir, Clock& clock) {
  return std::make_unique<VirtualBackend>(dir, clock);
}

}  // namespace veltisp::link
