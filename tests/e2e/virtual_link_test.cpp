// The tool against the emulator served as a virtual controller, through the virtual backend: a
// Unix socket on Linux, a named pipe found through its file on Windows. The whole update must leave
// the image in the emulated flash and end with the closing packet; listing, notices and a read on
// a controller pulled out must follow the controller being plugged and unplugged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/recording_controls.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "emu/virtual_controller.h"
#include "firmware/embedded_image.h"
#include "link/backends.h"
#include "link/discovery.h"
#include "tests/e2e/model_link.h"
#include "tests/support/queue_until.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

using std::chrono::milliseconds;

emu::VirtualControllerOptions Served(const std::string& dir, const std::string& name,
                                     uint16_t product = emu::kDefaultProductId) {
  emu::VirtualControllerOptions o;
  o.dir = dir;
  o.name = name;
  o.product_id = product;
  return o;
}

TEST(VirtualLink, UpdateWritesTheWholeImageAndClosesTheLink) {
  const testing::ShortScratchDir ports;
  const std::string dir = ports.path().string();
  emu::VirtualController controller(Served(dir, "pad0"));
  ASSERT_TRUE(controller.Plug()) << controller.LastError();
  // The tool's pauses and time-outs ten times faster; the emulator answers in real time.
  ScaledClock clock(10);
  std::unique_ptr<link::HidBackend> backend = link::MakeVirtualBackend(dir, clock);
  app::RecordingControls controls;
  app::CVeltISPDlg dlg(controls, *backend, clock);
  app::TaskQueue queue;  // this thread is the driver's user-interface thread
  dlg.SetUiPoster(queue.Poster());
  std::optional<app::UpdateOutcome> outcome;
  dlg.SetEventSink([&](const app::DriverEvent& e) {
    if (e.kind == app::DriverEvent::Kind::Ended) outcome = e.outcome;
  });
  dlg.OnConnect();
  ASSERT_TRUE(dlg.IsConnected());
  dlg.StartWorker();
  dlg.OnUpdate();
  ASSERT_TRUE(testing::RunQueueUntil(queue, [&] { return outcome.has_value(); }, std::chrono::seconds(120)));
  EXPECT_TRUE(outcome->success) << outcome->reason;
  dlg.Disconnect();
  dlg.Shutdown();
  ASSERT_TRUE(controller.WaitForSessionsEnded(1, milliseconds(10000)));
  const emu::ControllerStats stats = controller.Stats();
  EXPECT_TRUE(stats.update_complete);
  EXPECT_TRUE(stats.session_ended) << "no closing packet reached the controller";
  EXPECT_EQ(testing::BytesDifferingFromImage(controller.Flash(), firmware::EmbeddedLodImage()), 0u);
}

TEST(VirtualLink, ListingNoticesAndReadsFollowPlugAndUnplug) {
  const testing::ShortScratchDir ports;
  const std::string dir = ports.path().string();
  emu::VirtualController pad(Served(dir, "pad0"));
  emu::VirtualController other(Served(dir, "other", 0x1235));
  ASSERT_TRUE(pad.Plug()) << pad.LastError();
  ASSERT_TRUE(other.Plug()) << other.LastError();
  RealClock clock;
  std::unique_ptr<link::HidBackend> backend = link::MakeVirtualBackend(dir, clock);
  EXPECT_EQ(backend->Enumerate().size(), 2u);
  const std::vector<link::DeviceInfo> controllers = link::ListControllers(*backend);
  ASSERT_EQ(controllers.size(), 1u);
  const std::string path = controllers[0].path;
  EXPECT_EQ(controllers[0].serial, "pad0");

  std::mutex mutex;
  std::condition_variable noticed;
  std::vector<link::DeviceNotice> notices;
  // Waits for a notice of `kind`; every notice must name the controller.
  auto waitFor = [&](link::DeviceNotice::Kind kind) {
    std::unique_lock<std::mutex> lock(mutex);
    return noticed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(notices.begin(), notices.end(),
                         [&](const link::DeviceNotice& n) { return n.kind == kind; });
    });
  };
  ASSERT_FALSE(backend
                   ->StartNotices([&](const link::DeviceNotice& n) {
                     std::lock_guard<std::mutex> lock(mutex);
                     notices.push_back(n);
                     noticed.notify_all();
                   })
                   .empty());

  link::OpenFailure failure;
  std::shared_ptr<link::HidDevice> device = backend->Open(path, &failure);
  ASSERT_TRUE(device) << failure.message;
  uint8_t buf[link::kReportSize];
  EXPECT_EQ(device->Read(buf, sizeof buf, 50).status, link::IoStatus::TimedOut);

  pad.Unplug();
  ASSERT_TRUE(waitFor(link::DeviceNotice::Kind::Removal));
  // The connection was cut: a read ends at once instead of waiting out its time.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(device->Read(buf, sizeof buf, 5000).status, link::IoStatus::Gone);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));
  EXPECT_TRUE(link::ListControllers(*backend).empty());

  ASSERT_TRUE(pad.Plug());
  ASSERT_TRUE(waitFor(link::DeviceNotice::Kind::Arrival));
  {
    // The removal (on Linux the file's, and the cut connection's too) came first; the arrival
    // is the controller's; all of them name it.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notices.front().kind, link::DeviceNotice::Kind::Removal);
    const auto arrival = std::find_if(notices.begin(), notices.end(), [](const auto& n) {
      return n.kind == link::DeviceNotice::Kind::Arrival;
    });
    ASSERT_NE(arrival, notices.end());
    EXPECT_TRUE(link::IsControllerArrival(*backend, arrival->interfaceName));
    for (const link::DeviceNotice& n : notices)
      EXPECT_TRUE(link::IsSameDevicePath(n.interfaceName, path)) << n.interfaceName;
  }
  backend->StopNotices();
  // Plugged in again, it opens and serves a new session.
  EXPECT_TRUE(backend->Open(path, &failure)) << failure.message;
}

TEST(VirtualLink, AReplugFasterThanTheNoticeThreadLooksIsStillARemovalAndAnArrival) {
  const testing::ShortScratchDir ports;
  const std::string dir = ports.path().string();
  emu::VirtualController pad(Served(dir, "pad0"));
  emu::VirtualController other(Served(dir, "other", 0x1235));
  ASSERT_TRUE(pad.Plug()) << pad.LastError();
  RealClock clock;
  std::unique_ptr<link::HidBackend> backend = link::MakeVirtualBackend(dir, clock);
  const std::string path = link::ListControllers(*backend).at(0).path;

  // The first notice (the other device's arrival) holds the notice thread until the controller
  // has been pulled out and put back, so nothing can look at the ports in between.
  std::mutex mutex;
  std::condition_variable changed;
  bool replugged = false;
  std::vector<link::DeviceNotice> notices;
  ASSERT_FALSE(backend
                   ->StartNotices([&](const link::DeviceNotice& n) {
                     std::unique_lock<std::mutex> lock(mutex);
                     notices.push_back(n);
                     changed.notify_all();
                     changed.wait_for(lock, std::chrono::seconds(10), [&] { return replugged; });
                   })
                   .empty());
  ASSERT_TRUE(other.Plug()) << other.LastError();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !notices.empty(); }));
  }
  pad.Unplug();
  ASSERT_TRUE(pad.Plug()) << pad.LastError();
  std::vector<link::DeviceNotice::Kind> padKinds;
  {
    std::unique_lock<std::mutex> lock(mutex);
    replugged = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] {
      padKinds.clear();
      for (const link::DeviceNotice& n : notices)
        if (link::IsSameDevicePath(n.interfaceName, path)) padKinds.push_back(n.kind);
      return !padKinds.empty() && padKinds.back() == link::DeviceNotice::Kind::Arrival;
    });
  }
  backend->StopNotices();
  // Out and in again is at least one removal followed by an arrival: a station updates it anew.
  ASSERT_GE(padKinds.size(), 2u);
  EXPECT_EQ(padKinds.front(), link::DeviceNotice::Kind::Removal);
  EXPECT_EQ(padKinds.back(), link::DeviceNotice::Kind::Arrival);
}

}  // namespace
}  // namespace veltisp
