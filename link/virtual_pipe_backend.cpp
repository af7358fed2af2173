// The virtual backend on Windows: a directory of small files stands for the machine's USB ports,
// each naming the message-mode pipe that serves one device.
//
// Windows has no sequenced-packet sockets and Wine can neither make AF_UNIX sockets nor list
// pipes, so a device is a file "<vid>-<pid>-<name>" in the directory whose first line is its pipe's
// name (\\.\pipe\...). Opening connects to that pipe in message mode; every message is one report
// exactly as the HID driver would carry it (byte 0 the report ID), in both directions. A file with
// such a name appearing is an arrival, its removal a removal (a directory change notification
// wakes the notice thread, which compares the directory with what it saw before). Every plug-in
// serves a pipe of a new name, so a file that is still there but names another pipe was unplugged
// and plugged in again between two looks: a removal and an arrival, as the port would report. A
// device whose server vanished without removing its file is found out by the next read or write,
// which answers Gone. It does not serve devices: the emulator does that.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/hex.h"
#include "base/win32_text.h"
#include "link/backends.h"
#include "link/hid.h"
#include "link/overlapped_device.h"
#include "link/virtual_backend.h"

namespace veltisp::link {

namespace {

// The most a message from the device side may hold; longer ones are not reports.
constexpr size_t kMessageBuffer = 4096;

class PipeBackend final : public HidBackend {
 public:
  PipeBackend(std::string dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {
    while (dir_.size() > 1 && (dir_.back() == '/' || dir_.back() == '\\')) dir_.pop_back();
  }
  ~PipeBackend() override { StopNotices(); }

  std::vector<DeviceInfo> Enumerate() override {
    std::vector<DeviceInfo> found;
    for (const auto& [file, pipe] : DeviceFiles()) {
      DeviceInfo info;
      std::string name;
      ParseVirtualDeviceFileName(file, &info.vendorId, &info.productId, &name);
      info.path = PathOf(file);
      info.manufacturer = "Virtual";
      info.product = "Virtual HID device";
      info.serial = name;
      found.push_back(std::move(info));
    }
    return found;
  }

  std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) override {
    auto fail = [&](DWORD error, const std::string& what) -> std::shared_ptr<HidDevice> {
      if (failure) {
        failure->error = static_cast<int>(error);
        failure->permission = error == ERROR_ACCESS_DENIED;
        failure->message = what + " " + path + ": " + WindowsErrorDescription(error);
      }
      return nullptr;
    };
    const std::string pipe = PipeNamedIn(std::filesystem::path(WideFromUtf8(path)));
    if (pipe.empty()) return fail(ERROR_FILE_NOT_FOUND, "Cannot read the virtual device");
    HANDLE h = CreateFileW(WideFromUtf8(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return fail(GetLastError(), "Cannot connect to the virtual device");
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(h);
      return fail(error, "Cannot read reports from the virtual device");
    }
    // A pipe whose server end has gone is broken for good, also when a new server takes its name.
    auto broken = [](void* handle) {
      if (PeekNamedPipe(static_cast<HANDLE>(handle), nullptr, 0, nullptr, nullptr, nullptr)) return false;
      const DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE;
    };
    return MakeOverlappedDevice(clock_, path, h, kMessageBuffer, 0, broken);
  }

  std::string ArrivalMatchKey() const override {
    return HexDigits(kControllerVendorId, 4) + "-" + HexDigits(kControllerProductId, 4) + "-";
  }

  std::string StartNotices(std::function<void(const DeviceNotice&)> sink) override {
    StopNotices();
    HANDLE change = FindFirstChangeNotificationW(WideFromUtf8(dir_).c_str(), FALSE,
                                                 FILE_NOTIFY_CHANGE_FILE_NAME);
    if (change == INVALID_HANDLE_VALUE) return {};
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) {
      FindCloseChangeNotification(change);
      return {};
    }
    // Taken before the thread starts: a device that appears from now on is an arrival.
    DeviceSet seen = DeviceFiles();
    thread_ = std::thread([this, change, seen = std::move(seen), sink = std::move(sink)]() mutable {
      NoticeLoop(change, std::move(seen), sink);
      FindCloseChangeNotification(change);
    });
    return "directory change notifications on " + dir_;
  }

  bool ReachesRealControllers() const override { return false; }
  void StopNotices() override {
    if (!thread_.joinable()) return;
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
    stop_ = nullptr;
  }

 private:
  // Joined with the system's own separator, so that a path the programs print does not mix the two.
  std::string PathOf(const std::string& file) const { return dir_ + "\\" + file; }

  // The first line of a device file: the name of the pipe that serves it ("" when unreadable).
  static std::string PipeNamedIn(const std::filesystem::path& file) {
    std::string pipe;
    std::ifstream in(file, std::ios::binary);
    std::getline(in, pipe);
    while (!pipe.empty() && (pipe.back() == '\r' || pipe.back() == ' ')) pipe.pop_back();
    return pipe;
  }

  // Device file name -> the pipe it names (which is new on every plug-in).
  using DeviceSet = std::map<std::string, std::string>;

  // The device files in the directory; a server's hidden temporary name and anything that is not
  // a plain file do not count.
  DeviceSet DeviceFiles() const {
    DeviceSet files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(std::filesystem::path(WideFromUtf8(dir_)), ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string file = Utf8FromWide(it->path().filename().wstring());
      std::error_code typeError;
      if (!it->is_regular_file(typeError) || typeError) continue;
      if (!ParseVirtualDeviceFileName(file, nullptr, nullptr, nullptr)) continue;
      files[file] = PipeNamedIn(it->path());
    }
    return files;
  }

  // Whether `now` cannot read a device's pipe name, or lacks a device `seen` had.
  static bool Unsettled(const DeviceSet& now, const DeviceSet& seen) {
    for (const auto& [file, pipe] : now)
      if (pipe.empty()) return true;
    for (const auto& [file, pipe] : seen)
      if (now.find(file) == now.end()) return true;
    return false;
  }

  // Runs on the notice thread until StopNotices() sets the stop event.
  void NoticeLoop(HANDLE change, DeviceSet seen,
                  const std::function<void(const DeviceNotice&)>& sink) {
    const HANDLE handles[2] = {stop_, change};
    for (;;) {
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      // Re-armed before the directory is read, so a change made while reading wakes us again.
      if (!FindNextChangeNotification(change)) return;
      DeviceSet now = DeviceFiles();
      // Under Wine a device file was seen to drop out of a look, or to give no pipe name, for a
      // moment just after it was renamed into place; taken at its word that reads as an unplug
      // followed by nothing. So a look that loses or cannot read a device is repeated a few
      // times, 50 ms apart, before it counts; a real unplug is then told up to 250 ms later.
      for (int look = 0; look < 5 && Unsettled(now, seen); ++look) {
        if (WaitForSingleObject(stop_, 50) == WAIT_OBJECT_0) return;
        now = DeviceFiles();
      }
      for (auto& [file, pipe] : now) {
        const auto before = seen.find(file);
        if (pipe.empty() && before != seen.end()) pipe = before->second;
      }
      for (const auto& [file, pipe] : seen) {
        const auto still = now.find(file);
        if (still == now.end() || still->second != pipe) sink({DeviceNotice::Kind::Removal, PathOf(file)});
      }
      for (const auto& [file, pipe] : now) {
        const auto before = seen.find(file);
        if (before == seen.end() || before->second != pipe) sink({DeviceNotice::Kind::Arrival, PathOf(file)});
      }
      seen = std::move(now);
    }
  }

  std::string dir_;
  Clock& clock_;
  HANDLE stop_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeVirtualBackend(const std::string& dir, Clock& clock) {
  return std::make_unique<PipeBackend>(dir, clock);
}

}  // namespace veltisp::link
