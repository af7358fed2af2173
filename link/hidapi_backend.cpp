// The hidapi + libudev backend: real controllers through Linux hidraw nodes.
//
// hidapi is not thread-safe and its hid_write is a plain blocking write() that the kernel may hold
// for seconds, so every opened handle is driven by an I/O thread of its own (io_thread_device.h):
// all hidapi calls on it run there and hid_close runs only once that thread is idle, while callers
// wait through the Clock and so keep their time-outs. Hot-plug notices come from a libudev monitor
// on a thread of its own. Everything specific to udev and hidraw stays in this file.
#include <hidapi/hidapi.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/hex.h"
#include "link/backends.h"
#include "link/hid.h"
#include "link/io_thread_device.h"
#include "link/udev_access.h"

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

// hidraw fails a read only once its device is gone: read() answers EIO and poll() POLLHUP, which
// hidapi passes on as -1 with whatever errno was left over. The node's presence proves nothing
// then: the kernel removes it a moment after the reader wakes, and a device plugged in again at
// once gets the same name.
IoResult ReadFailure(int error) {
  if (error == EINTR || error == ENOMEM) return {IoStatus::Failed, 0, error};
  return {IoStatus::Gone, 0, ENODEV};
}

// A write can fail on a live device too (a stalled or timed-out transfer); ENODEV is how hidraw
// says the device has vanished.
IoResult WriteFailure(const std::string& path, int error) {
  if (error == ENODEV) return {IoStatus::Gone, 0, ENODEV};
  return FailureFor(path, error);
}

// The blocking hidapi calls on one handle; runs on the device's I/O thread only.
class HidapiIo final : public BlockingHidIo {
 public:
  HidapiIo(std::string path, hid_device* handle) : path_(std::move(path)), handle_(handle) {}
  ~HidapiIo() override { hid_close(handle_); }

  IoResult Write(const uint8_t* report, size_t len) override {
    // The report ID goes first, exactly as the caller built it.
    int n = hid_write(handle_, report, len);
    return n >= 0 ? IoResult{IoStatus::Ok, static_cast<size_t>(n), 0} : WithDetail(WriteFailure(path_, errno));
  }

  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    // hidraw hands over an unnumbered report without its ID byte; put the 0 back in front.
    uint8_t data[kReportSize + 1];
    data[0] = 0;
    int n = hid_read_timeout(handle_, data + 1, kReportSize, static_cast<int>(wait_ms));
    if (n == 0) return {IoStatus::TimedOut, 0, 0};
    if (n < 0) return WithDetail(ReadFailure(errno));
    const size_t bytes = std::min({static_cast<size_t>(n) + 1, kReportSize, cap});
    std::memcpy(buf, data, bytes);
    return {IoStatus::Ok, bytes, 0};
  }

 private:
  // hidapi's own words for the last failure on this handle, beside the code.
  IoResult WithDetail(IoResult result) {
    const wchar_t* words = hid_error(handle_);
    if (words != nullptr) result.detail = Utf8(words);
    return result;
  }

  std::string path_;
  hid_device* handle_;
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
    if (handle) {
      // A second descriptor on the same node, never read: hidraw answers POLLHUP on it once this
      // device is gone, for good, even when another device takes the node's name at once. hidapi
      // keeps its own descriptor to itself. Opened right after hidapi's, so both are the device
      // just found.
      const int watchFd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      return MakeIoThreadDevice(clock_, path, std::make_unique<HidapiIo>(path, handle),
                                std::make_unique<HangUpWatch>(watchFd));
    }
    if (failure) {
      const bool usable = ::access(path.c_str(), R_OK | W_OK) == 0;
      failure->error = usable ? EIO : errno;
      failure->permission = !usable && (errno == EACCES || errno == EPERM);
      if (failure->permission) {
        failure->message = "The controller is attached as " + path +
                           ", but this user may not open it (permission denied). " +
                           UdevAccessAdvice(ProbeUdevAccess()).Line();
      } else {
        failure->message = "Cannot open " + path + ": " +
                           (why.empty() ? std::string(std::strerror(failure->error)) : why);
      }
    }
    return nullptr;
  }

  // hidraw's uevent names the device "<bus>:<vendor>:<product>.<n>", each ID in eight digits.
  std::string ArrivalMatchKey() const override {
    return ":" + HexDigits(kControllerVendorId, 8) + ":" + HexDigits(kControllerProductId, 8);
  }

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

  bool ReachesRealControllers() const override { return true; }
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
