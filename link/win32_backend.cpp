// The Win32 HID backend: real controllers through Windows' HID class driver.
//
// Devices are found with SetupDi on the HID interface class and named by their interface paths
// ("\\?\hid#vid_1d79&pid_1234#..."), which the arrival and removal notices carry too. An opened
// device takes overlapped reads and writes (overlapped_device.h), cancelled with CancelIoEx when
// their time is up or the device is shut down, so nothing spins and no call outlives its time-out.
// Its report lengths come from the device's HID capabilities. Notices come from WM_DEVICECHANGE
// on a message-only window that lives on a thread of its own. Everything specific to Windows' HID
// stack stays here.
#include <windows.h>
// windows.h first: these headers assume its types.
#include <dbt.h>
#include <setupapi.h>
// mingw-w64's HID headers declare the functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/hex.h"
#include "base/win32_text.h"
#include "link/backends.h"
#include "link/hid.h"
#include "link/overlapped_device.h"

namespace veltisp::link {

namespace {

GUID HidInterfaceClass() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  return guid;
}

template <typename Getter>
std::string HidString(HANDLE h, Getter get) {
  wchar_t text[256] = {};
  if (!get(h, text, sizeof text - sizeof text[0])) return {};
  return Utf8FromWide(text);
}

// The interface paths of the HID devices present now, in the system's order.
std::vector<std::wstring> HidInterfacePaths() {
  std::vector<std::wstring> paths;
  GUID guid = HidInterfaceClass();
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface)) break;
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    // DWORDs, for the alignment the structure needs.
    std::vector<DWORD> storage((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr))
      paths.emplace_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// Runs on the notice thread: the window's user data points at the thread's sink.
LRESULT CALLBACK NoticeWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  if (msg == WM_DEVICECHANGE &&
      (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) && lparam) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
    auto* sink = reinterpret_cast<const std::function<void(const DeviceNotice&)>*>(
        GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (sink && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
      (*sink)({wparam == DBT_DEVICEARRIVAL ? DeviceNotice::Kind::Arrival
                                           : DeviceNotice::Kind::Removal,
               Utf8FromWide(iface->dbcc_name)});
    }
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

constexpr const wchar_t* kNoticeWindowClass = L"veltisp.hid-notices";

class Win32Backend final : public HidBackend {
 public:
  explicit Win32Backend(Clock& clock) : clock_(clock) {}
  ~Win32Backend() override { StopNotices(); }

  std::vector<DeviceInfo> Enumerate() override {
    std::vector<DeviceInfo> found;
    for (const std::wstring& path : HidInterfacePaths()) {
      // No access rights asked: attributes and strings can be read even from a device the system
      // holds open for itself (a keyboard, a mouse).
      HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      HIDD_ATTRIBUTES attributes{};
      attributes.Size = sizeof attributes;
      const bool known = HidD_GetAttributes(h, &attributes);
      DeviceInfo info;
      if (known) {
        info.path = Utf8FromWide(path);
        info.vendorId = attributes.VendorID;
        info.productId = attributes.ProductID;
        info.manufacturer = HidString(h, &HidD_GetManufacturerString);
        info.product = HidString(h, &HidD_GetProductString);
        info.serial = HidString(h, &HidD_GetSerialNumberString);
      }
      CloseHandle(h);
      if (!known) continue;
      found.push_back(std::move(info));
    }
    return found;
  }

  std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) override {
    auto fail = [&](DWORD error, std::string what) -> std::shared_ptr<HidDevice> {
      if (!failure) return nullptr;
      failure->error = static_cast<int>(error);
      failure->permission = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
      if (failure->permission) {
        failure->message = "The controller is attached as " + path +
                           ", but Windows refused to open it (" + WindowsErrorDescription(error) +
                           "). Another program may hold it open: close it, then plug the "
                           "controller in again.";
      } else {
        failure->message = "Cannot open " + path + ": " + what + WindowsErrorDescription(error);
      }
      return nullptr;
    };
    HANDLE raw = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return fail(GetLastError(), "");
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    HIDP_CAPS caps{};
    const bool known = HidD_GetPreparsedData(raw, &preparsed) &&
                       HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    const DWORD capsError = GetLastError();
    if (preparsed) HidD_FreePreparsedData(preparsed);
    if (!known) {
      CloseHandle(raw);
      return fail(capsError, "its HID capabilities cannot be read: ");
    }
    // The HID stack answers a request on the handle of a removed device with an error (Wine's with
    // access denied, as for its reads); a live device answers its attributes at once.
    auto removed = [](void* handle) {
      HIDD_ATTRIBUTES attributes{};
      attributes.Size = sizeof attributes;
      if (HidD_GetAttributes(static_cast<HANDLE>(handle), &attributes)) return false;
      switch (GetLastError()) {
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_HANDLE:
          return true;
        default:
          return false;
      }
    };
    return MakeOverlappedDevice(clock_, path, raw, caps.InputReportByteLength,
                                caps.OutputReportByteLength, removed);
  }

  std::string ArrivalMatchKey() const override {
    return "VID_" + HexDigits(kControllerVendorId, 4) + "&PID_" + HexDigits(kControllerProductId, 4);
  }

  std::string StartNotices(std::function<void(const DeviceNotice&)> sink) override {
    StopNotices();
    std::promise<HWND> ready;
    std::future<HWND> window = ready.get_future();
    thread_ = std::thread([this, sink = std::move(sink), &ready]() mutable {
      NoticeThread(std::move(sink), ready);
    });
    window_ = window.get();
    if (!window_) {
      thread_.join();
      return {};
    }
    return "device interface notifications on a message-only window (WM_DEVICECHANGE)";
  }

  bool ReachesRealControllers() const override { return true; }
  void StopNotices() override {
    if (!thread_.joinable()) return;
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
    window_ = nullptr;
  }

 private:
  // The notice thread: makes the window, tells StartNotices() whether it could (the window, or
  // null), and pumps its messages until StopNotices() closes it. The window belongs to this thread,
  // so it is made, served and destroyed here.
  static void NoticeThread(std::function<void(const DeviceNotice&)> sink,
                           std::promise<HWND>& ready) {
    static std::once_flag registered;
    std::call_once(registered, [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &NoticeWindowProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kNoticeWindowClass;
      RegisterClassExW(&wc);
    });
    HWND hwnd = CreateWindowExW(0, kNoticeWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) {
      ready.set_value(nullptr);
      return;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&sink));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HidInterfaceClass();
    HDEVNOTIFY registration =
        RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!registration) {
      DestroyWindow(hwnd);
      ready.set_value(nullptr);
      return;
    }
    ready.set_value(hwnd);  // `ready` is not touched after this: StartNotices() may return
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    UnregisterDeviceNotification(registration);
    DestroyWindow(hwnd);
  }

  Clock& clock_;
  std::thread thread_;
  HWND window_ = nullptr;  // the notice thread's window; used by StartNotices/StopNotices only
};

}  // namespace

std::unique_ptr<HidBackend> MakeWin32Backend(Clock& clock) {
  return std::make_unique<Win32Backend>(clock);
}

}  // namespace veltisp::link
