// The hidapi + libudev backend: real controllers through Linux hidraw nodes.
//
// hidapi is not thread-safe and its hid_write is a plain blocking write() that the kernel may hold
// for seconds, so each opened device gets an I/O thread of its own that owns the hid_device: every
// hidapi call on that handle runs there, one after another, and hid_close runs only once that
// thread is idle. Callers hand it requests and wait for the answer through the injected Clock, so a
// time-out holds whatever the kernel does; a request that timed out is finished by the I/O thread
// into its own buffer (a late input report is kept for the next read, a late write result is
// dropped), never into the caller's. Hot-plug notices come from a libudev monitor on a thread of
// its own. Everything specific to udev and hidraw stays in this file.
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "link/backends.h"
#include "link/hid.h"

namespace veltisp::link {

namespace {

std::string Utf8(const wchar_t* w) {
  std::string out;
  if (!w) return out;
  for (; *w; ++w) {
    auto c = static_cast<uint32_t>(*w);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// hidapi's enumeration and open share process-wide state inside the library.
std::mutex& HidapiGlobalMutex() {
  static std::mutex m;
  return m;
}

// A vanished hidraw node makes hidapi fail with no reliable errno; its absence says "gone".
IoResult FailureFor(const std::string& path, int error) {
  if (::access(path.c_str(), F_OK) != 0) return {IoStatus::Gone, 0, ENODEV};
  return {IoStatus::Failed, 0, error != 0 ? error : EIO};
}

// One hand-over to the I/O thread, with an eventfd that its single waiter polls.
struct Request {
  enum class Kind { Write, Read } kind = Kind::Write;
  uint8_t data[kReportSize + 1] = {};
  size_t len = 0;
  uint32_t wait_ms = 0;
  int doneFd = -1;
  bool started = false;    // guarded by State::mutex
  bool done = false;       // guarded by State::mutex
  bool abandoned = false;  // guarded by State::mutex: the caller stopped waiting
  IoResult result;
  Request() : doneFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Request() {
    if (doneFd >= 0) ::close(doneFd);
  }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(doneFd, &one, sizeof one);
  }
};

// Owned jointly by the device and its I/O thread, so that the thread can finish a write the
// kernel holds and close the handle after the device object is gone.
struct State {
  std::string path;
  hid_device* handle = nullptr;  // touched only by the I/O thread once it runs
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Request>> queue;
  std::shared_ptr<Request> running;
  std::deque<std::vector<uint8_t>> lateReports;  // input that arrived for a read nobody awaited
  bool shut = false;
};

void IoThread(std::shared_ptr<State> s) {
  for (;;) {
    std::shared_ptr<Request> req;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->wake.wait(lock, [&] { return s->shut || !s->queue.empty(); });
      if (s->shut) break;
      req = s->queue.front();
      s->queue.pop_front();
      req->started = true;
      s->running = req;
    }
    IoResult r;
    if (req->kind == Request::Kind::Write) {
      // The report ID goes first, exactly as the caller built it.
      int n = hid_write(s->handle, req->data, req->len);
      r = n >= 0 ? IoResult{IoStatus::Ok, static_cast<size_t>(n), 0} : FailureFor(s->path, errno);
    } else {
      // hidraw hands over an unnumbered report without its ID byte; put the 0 back in front.
      req->data[0] = 0;
      int n =
          hid_read_timeout(s->handle, req->data + 1, kReportSize, static_cast<int>(req->wait_ms));
      if (n > 0) {
        r = {IoStatus::Ok, std::min(static_cast<size_t>(n) + 1, kReportSize), 0};
      } else if (n == 0) {
        r = {IoStatus::TimedOut, 0, 0};
      } else {
        r = FailureFor(s->path, errno);
      }
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    req->result = r;
    req->done = true;
    s->running.reset();
    if (req->abandoned && req->kind == Request::Kind::Read && r.status == IoStatus::Ok) {
      s->lateReports.emplace_back(req->data, req->data + r.bytes);
    }
    req->Signal();
  }
  hid_close(s->handle);
  std::lock_guard<std::mutex> lock(s->mutex);
  for (auto& req : s->queue) req->Signal();
}

class HidapiDevice final : public HidDevice {
 public:
  HidapiDevice(Clock& clock, std::string path, hid_device* handle)
      : clock_(clock), state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->handle = handle;
    // Detached: it may have to sit out a write the kernel holds; it closes the handle itself.
    std::thread(IoThread, state_).detach();
  }
  ~HidapiDevice() override { Shutdown(); }

  const std::string& Path() const override { return state_->path; }

  IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) override {
    auto req = std::make_shared<Request>();
    req->kind = Request::Kind::Write;
    req->len = std::min(len, sizeof req->data);
    std::memcpy(req->data, report, req->len);
    return Submit(req, timeout_ms);
  }

  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->shut) return {IoStatus::Gone, 0, ECANCELED};
      if (!state_->lateReports.empty()) {
        const auto& late = state_->lateReports.front();
        size_t n = std::min(cap, late.size());
        std::memcpy(buf, late.data(), n);
        state_->lateReports.pop_front();
        return {IoStatus::Ok, n, 0};
      }
    }
    auto req = std::make_shared<Request>();
    req->kind = Request::Kind::Read;
    req->wait_ms = wait_ms;
    IoResult r = Submit(req, wait_ms);
    if (r.status == IoStatus::Ok) std::memcpy(buf, req->data, std::min(cap, r.bytes));
    return r;
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->shut) return;
    state_->shut = true;
    for (auto& req : state_->queue) req->Signal();
    if (state_->running) state_->running->Signal();
    state_->wake.notify_all();
  }

 private:
  // Queues `req` and waits for it at most `wait_ms` on the clock. A request still queued when the
  // wait ends is withdrawn; one already running is left to the I/O thread.
  IoResult Submit(const std::shared_ptr<Request>& req, uint32_t wait_ms) {
    if (req->doneFd < 0) return {IoStatus::Failed, 0, EMFILE};
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->shut) return {IoStatus::Gone, 0, ECANCELED};
      state_->queue.push_back(req);
      state_->wake.notify_one();
    }
    const uint32_t start = clock_.TickMs();
    for (;;) {
      const uint32_t elapsed = clock_.TickMs() - start;
      const uint32_t left = elapsed >= wait_ms ? 0 : wait_ms - elapsed;
      const int polled = clock_.PollFd(req->doneFd, POLLIN, left);
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (req->done) return req->result;
      if (state_->shut) {
        req->abandoned = true;
        return {IoStatus::Gone, 0, ECANCELED};
      }
      if (polled < 0 || left == 0 || clock_.TickMs() - start >= wait_ms) {
        req->abandoned = true;
        if (!req->started) std::erase(state_->queue, req);
        if (polled < 0) return {IoStatus::Failed, 0, errno};
        return {IoStatus::TimedOut, 0, 0};
      }
    }
  }

  Clock& clock_;
  std::shared_ptr<State> state_;
};

class HidapiBackend final : public HidBackend {
 public:
  explicit HidapiBackend(Clock& clock) : clock_(clock) {
    stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~HidapiBackend() override {
    StopNotices();
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  std::vector<DeviceInfo> Enumerate() override {
    std::vector<DeviceInfo> found;
    std::lock_guard<std::mutex> lock(HidapiGlobalMutex());
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
      DeviceInfo info;
      info.path = d->path ? d->path : "";
      info.vendorId = d->vendor_id;
      info.productId = d->product_id;
      info.manufacturer = Utf8(d->manufacturer_string);
      info.product = Utf8(d->product_string);
      info.serial = Utf8(d->serial_number);
      found.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return found;
  }

  std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) override {
    hid_device* handle = nullptr;
    std::string why;
    {
      std::lock_guard<std::mutex> lock(HidapiGlobalMutex());
      handle = hid_open_path(path.c_str());
      if (!handle) why = Utf8(hid_error(nullptr));
    }
    if (handle) return std::make_shared<HidapiDevice>(clock_, path, handle);
    if (failure) {
      const bool usable = ::access(path.c_str(), R_OK | W_OK) == 0;
      failure->error = usable ? EIO : errno;
      failure->permission = !usable && (errno == EACCES || errno == EPERM);
      if (failure->permission) {
        failure->message = "The controller is attached as " + path +
                           ", but this user may not open it (permission denied). The udev rule "
                           "res/70-veltisp.rules grants access: sudo cp res/70-veltisp.rules "
                           "/etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo "
                           "udevadm trigger, then plug the controller in again.";
      } else {
        failure->message = "Cannot open " + path + ": " +
                           (why.empty() ? std::string(std::strerror(failure->error)) : why);
      }
    }
    return nullptr;
  }

  std::string ArrivalMatchKey() const override { return ":00001D79:00001234"; }

  std::string StartNotices(std::function<void(const DeviceNotice&)> sink) override {
    StopNotices();
    if (stopFd_ < 0) return {};
    udev_ = udev_new();
    if (!udev_) return {};
    // Events from the udev daemon come after it has set the node's permissions; where no daemon
    // runs, the kernel's own events are all there is.
    const bool daemon = ::access("/run/udev/control", F_OK) == 0;
    monitor_ = udev_monitor_new_from_netlink(udev_, daemon ? "udev" : "kernel");
    if (!monitor_ ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      ReleaseMonitor();
      return {};
    }
    uint64_t drain;
    [[maybe_unused]] ssize_t n = ::read(stopFd_, &drain, sizeof drain);
    thread_ = std::thread([this, sink = std::move(sink)] { NoticeLoop(sink); });
    return daemon ? "udev monitor on hidraw (udev events)"
                  : "udev monitor on hidraw (kernel events: no udev daemon runs)";
  }

  void StopNotices() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
      thread_.join();
    }
    ReleaseMonitor();
  }

 private:
  void ReleaseMonitor() {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    monitor_ = nullptr;
    udev_ = nullptr;
  }

  // Runs on the notice thread until StopNotices().
  void NoticeLoop(const std::function<void(const DeviceNotice&)>& sink) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {udev_monitor_get_fd(monitor_), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      udev_device* dev = udev_monitor_receive_device(monitor_);
      if (!dev) continue;
      const char* action = udev_device_get_action(dev);
      const char* node = udev_device_get_devnode(dev);
      if (action && node) {
        if (std::strcmp(action, "add") == 0) {
          udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
          const char* id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
          sink({DeviceNotice::Kind::Arrival, std::string(node) + " HID_ID=" + (id ? id : "")});
        } else if (std::strcmp(action, "remove") == 0) {
          sink({DeviceNotice::Kind::Removal, node});
        }
      }
      udev_device_unref(dev);
    }
  }

  Clock& clock_;
  int stopFd_ = -1;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeHidapiBackend(Clock& clock) {
  static std::once_flag once;
  std::call_once(once, [] { hid_init(); });
  return std::make_unique<HidapiBackend>(clock);
}

}  // namespace veltisp::link
