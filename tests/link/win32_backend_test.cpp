// The Win32 HID backend on a real HID stack. Under Wine that stack shows two virtual devices of
// vendor 845E (a mouse and a keyboard) and no controller: enumeration must see them and list no
// controller, one of them must open, an overlapped read on it must hold its time-out without
// data and end at once when the device is shut down. Run with VELTISP_EXPECT_NO_HID=1 (Wine
// started with winebus.sys disabled) the HID stack is empty, and so must every list be.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/recording_controls.h"
#include "app/test_firmware.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "firmware/embedded_image.h"
#include "link/backends.h"
#include "link/discovery.h"
#include "link/hid.h"
#include "link/overlapped_device.h"
#include "base/win32_text.h"

namespace veltisp::link {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint16_t kWineVendorId = 0x845E;

bool ExpectNoHid() {
  const char* env = std::getenv("VELTISP_EXPECT_NO_HID");
  return env && std::string(env) == "1";
}

TEST(Win32Backend, EnumeratesTheStackAndListsOnlyControllers) {
  RealClock clock;
  auto backend = MakeWin32Backend(clock);
  const std::vector<DeviceInfo> all = backend->Enumerate();
  EXPECT_TRUE(ListControllers(*backend).empty());
  if (ExpectNoHid()) {
    EXPECT_TRUE(all.empty());
    return;
  }
  int wine = 0;
  for (const DeviceInfo& d : all) {
    // Interface paths, as arrival and removal notices name devices.
    EXPECT_EQ(d.path.rfind("\\\\?\\", 0), 0u) << d.path;
    if (d.vendorId == kWineVendorId) ++wine;
  }
  EXPECT_GE(wine, 2) << all.size() << " HID devices";
}

TEST(Win32Backend, OverlappedReadTimesOutThenShutdownEndsAWaitingRead) {
  if (ExpectNoHid()) GTEST_SKIP() << "no HID stack in this run";
  RealClock clock;
  auto backend = MakeWin32Backend(clock);
  std::shared_ptr<HidDevice> device;
  for (const DeviceInfo& d : backend->Enumerate()) {
    if (d.vendorId != kWineVendorId) continue;
    OpenFailure failure;
    device = backend->Open(d.path, &failure);
    if (device) break;
  }
  ASSERT_TRUE(device) << "none of Wine's virtual HID devices opened";

  uint8_t buf[kReportSize];
  auto t0 = steady_clock::now();
  EXPECT_EQ(device->Read(buf, sizeof buf, 200).status, IoStatus::TimedOut);
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(180));
  EXPECT_LT(took, milliseconds(2000));

  IoResult waiting;
  steady_clock::time_point ended;
  std::thread reader([&] {
    waiting = device->Read(buf, sizeof buf, 20000);
    ended = steady_clock::now();
  });
  std::this_thread::sleep_for(milliseconds(200));
  const auto shut = steady_clock::now();
  device->Shutdown();
  reader.join();
  EXPECT_EQ(waiting.status, IoStatus::Gone);
  EXPECT_LT(ended - shut, milliseconds(1000));
  // Every later call answers at once.
  EXPECT_EQ(device->Read(buf, sizeof buf, 20000).status, IoStatus::Gone);
  const uint8_t report[kReportSize] = {};
  EXPECT_EQ(device->Write(report, sizeof report, 1000).status, IoStatus::Gone);
  device.reset();  // closes the handle
}

TEST(Win32Backend, OpenFailureNamesTheWindowsError) {
  RealClock clock;
  auto backend = MakeWin32Backend(clock);
  OpenFailure failure;
  EXPECT_EQ(backend->Open("\\\\?\\hid#vid_1d79&pid_1234#nothing#{none}", &failure), nullptr);
  EXPECT_NE(failure.error, 0);
  EXPECT_FALSE(failure.permission);
  EXPECT_NE(failure.message.find("error " + std::to_string(failure.error) + ": "),
            std::string::npos)
      << failure.message;
}

TEST(Win32Backend, NoticesStartAndStopAndMatchInterfacePaths) {
  RealClock clock;
  auto backend = MakeWin32Backend(clock);
  EXPECT_FALSE(backend->StartNotices([](const DeviceNotice&) {}).empty());
  backend->StopNotices();
  EXPECT_FALSE(backend->StartNotices([](const DeviceNotice&) {}).empty());  // again after a stop
  backend->StopNotices();
  EXPECT_TRUE(IsControllerArrival(
      *backend, "\\\\?\\HID#VID_1D79&PID_1234#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"));
  EXPECT_TRUE(IsControllerArrival(*backend, "\\\\?\\hid#vid_1d79&pid_1234#1&2&0&0000#{x}"));
  EXPECT_FALSE(IsControllerArrival(*backend, "\\\\?\\hid#vid_1d79&pid_1235#1&2&0&0000#{x}"));
  EXPECT_FALSE(IsControllerArrival(*backend, "\\\\?\\hid#vid_845e&pid_0001#1&2&0&0000#{x}"));
}

// The overlapped machinery on the host end of a pipe whose server goes away: the read that waits
// ends at once as Gone, with Windows' code and Windows' own words for it (not strerror's).
TEST(OverlappedDevice, APipeWhoseServerWentIsGoneInWindowsWords) {
  const wchar_t* name = L"\\\\.\\pipe\\veltisp-overlapped-test";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  RealClock clock;
  std::shared_ptr<HidDevice> device = MakeOverlappedDevice(clock, "pipe", client, 4096, 0);

  const uint8_t report[kReportSize] = {0, 0x11};
  const IoResult written = device->Write(report, sizeof report, 1000);
  EXPECT_EQ(written.status, IoStatus::Ok);
  EXPECT_EQ(written.bytes, kReportSize);

  IoResult read;
  std::thread reader([&] {
    uint8_t buf[kReportSize];
    read = device->Read(buf, sizeof buf, 20000);
  });
  std::this_thread::sleep_for(milliseconds(100));
  const auto closed = steady_clock::now();
  CloseHandle(server);
  reader.join();
  EXPECT_LT(steady_clock::now() - closed, milliseconds(2000));
  EXPECT_EQ(read.status, IoStatus::Gone);
  EXPECT_TRUE(read.error == ERROR_BROKEN_PIPE || read.error == ERROR_PIPE_NOT_CONNECTED)
      << read.error;
  EXPECT_EQ(read.detail, WindowsErrorText(static_cast<uint32_t>(read.error)));
  EXPECT_NE(DescribeError(read).find("(error " + std::to_string(read.error) + ")"),
            std::string::npos);
}


// The Win32 backend's devices may be real controllers, so a build carrying test firmware must not
// write into one. Wine's own HID device stands in for a controller here: the backend lists it as
// 1D79:1234 and counts what is written to it, which must stay nothing.
class CountedDevice final : public HidDevice {
 public:
  explicit CountedDevice(std::shared_ptr<HidDevice> inner) : inner_(std::move(inner)) {}
  const std::string& Path() const override { return inner_->Path(); }
  IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) override {
    ++writes;
    return inner_->Write(report, len, timeout_ms);
  }
  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override { return inner_->Read(buf, cap, wait_ms); }
  void Shutdown() override { inner_->Shutdown(); }
  bool HungUp() override { return inner_->HungUp(); }
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<HidDevice> inner_;
};

class WineDeviceAsController final : public HidBackend {
 public:
  explicit WineDeviceAsController(HidBackend& inner) : inner_(inner) {}
  std::vector<DeviceInfo> Enumerate() override {
    std::vector<DeviceInfo> out;
    for (DeviceInfo d : inner_.Enumerate()) {
      if (d.vendorId != kWineVendorId) continue;
      d.vendorId = kControllerVendorId;
      d.productId = kControllerProductId;
      out.push_back(d);
    }
    return out;
  }
  std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) override {
    auto device = inner_.Open(path, failure);
    if (!device) return nullptr;
    opened = std::make_shared<CountedDevice>(std::move(device));
    return opened;
  }
  std::string ArrivalMatchKey() const override { return inner_.ArrivalMatchKey(); }
  std::string StartNotices(std::function<void(const DeviceNotice&)>) override { return {}; }
  void StopNotices() override {}
  bool ReachesRealControllers() const override { return inner_.ReachesRealControllers(); }
  std::shared_ptr<CountedDevice> opened;

 private:
  HidBackend& inner_;
};

TEST(Win32Backend, ATestBuildWritesNothingIntoAControllerItReaches) {
  if (ExpectNoHid()) GTEST_SKIP() << "no HID stack in this run";
  if (!firmware::EmbeddedImageIsPlaceholder()) GTEST_SKIP() << "built with a product image";
  RealClock clock;
  auto system = MakeWin32Backend(clock);
  ASSERT_TRUE(system->ReachesRealControllers());
  WineDeviceAsController backend(*system);
  app::RecordingControls controls;
  app::CVeltISPDlg driver(controls, backend, clock);
  driver.OnInitDialog(1082, 653);
  driver.OnConnect();
  ASSERT_TRUE(backend.opened) << "none of Wine's virtual HID devices opened";
  EXPECT_FALSE(driver.WriteRefusal().empty());
  EXPECT_FALSE(controls.Visible(app::kIdcUpdate));
  EXPECT_EQ(app::kTestFirmwareRefusedText, controls.Get(app::kIdcStatusText).text);
  driver.StartWorker();
  driver.OnUpdate();  // Enter, or a host pressing Update anyway
  EXPECT_FALSE(driver.IsCommandPending());
  std::this_thread::sleep_for(milliseconds(200));
  driver.Shutdown();  // ends without the closing packet, which would be a write too
  EXPECT_EQ(0, backend.opened->writes.load());
}

}  // namespace
}  // namespace veltisp::link
