// Controller search, notice matching and hot-plug notices, on the virtual backend (and a stub
// backend where the virtual one cannot produce the situation).
#include "link/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "base/clock.h"
#include "link/backends.h"
#include "virtual_peer.h"

namespace veltisp::link {
namespace {

using testing::DevicePeer;
using testing::TempDir;
using testing::TraceRecorder;

std::vector<std::string> Paths(const std::vector<DeviceInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.path);
  return out;
}

TEST(VirtualEnumeration, ListsDeviceSocketsInNameOrder) {
  TempDir dir;
  ManualClock clock;
  DevicePeer c(dir / "1d79-1234-c"), a(dir / "1d79-1234-a"), other(dir / "046d-c52b-mouse"),
      upper(dir / "1D79-1234-upper"), b(dir / "1d79-1234-b");
  std::ofstream(dir / "1d79-1234-notasocket") << "x";
  auto backend = MakeVirtualBackend(dir.path(), clock);
  const auto all = backend->Enumerate();
  EXPECT_EQ(Paths(all), (std::vector<std::string>{dir / "046d-c52b-mouse", dir / "1d79-1234-a",
                                                  dir / "1d79-1234-b", dir / "1d79-1234-c"}));
  EXPECT_EQ(all[0].vendorId, 0x046D);
  EXPECT_EQ(all[0].productId, 0xC52B);
  EXPECT_EQ(all[1].serial, "a");
  EXPECT_EQ(
      Paths(ListControllers(*backend)),
      (std::vector<std::string>{dir / "1d79-1234-a", dir / "1d79-1234-b", dir / "1d79-1234-c"}));
  EXPECT_TRUE(MakeVirtualBackend(dir / "missing", clock)->Enumerate().empty());
}

TEST(FindController, OpensFirstOpenableControllerOnly) {
  TempDir dir;
  ManualClock clock;
  DevicePeer otherProduct(dir / "1d79-1235-a");
  DevicePeer notListening(dir / "1d79-1234-b", /*listen=*/false);
  DevicePeer good(dir / "1d79-1234-c"), second(dir / "1d79-1234-d");
  auto backend = MakeVirtualBackend(dir.path(), clock);
  TraceRecorder trace;
  auto found = FindController(*backend);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->path, good.path());
  EXPECT_EQ(found->device->Path(), good.path());
  EXPECT_TRUE(good.Pending());
  EXPECT_FALSE(second.Pending());
  EXPECT_FALSE(otherProduct.Pending());  // another product ID is never opened
  EXPECT_EQ(trace.Lines(),
            (std::vector<std::string>{"Failed to access the USB device!",
                                      "Cannot connect to the virtual device " + notListening.path() +
                                          ": Connection refused",
                                      "USB found!"}));
}

// --device: only the controller at that path is looked at, and a path that names no controller
// finds nothing.
TEST(FindController, ARequiredPathOpensThatControllerOnly) {
  TempDir dir;
  ManualClock clock;
  DevicePeer first(dir / "1d79-1234-a"), wanted(dir / "1d79-1234-b"), otherProduct(dir / "1d79-1235-c");
  auto backend = MakeVirtualBackend(dir.path(), clock);
  auto found = FindController(*backend, wanted.path());
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->path, wanted.path());
  EXPECT_TRUE(wanted.Pending());
  EXPECT_FALSE(first.Pending());
  TraceRecorder trace;
  EXPECT_EQ(FindController(*backend, otherProduct.path()).status().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(FindController(*backend, dir / "1d79-1234-missing").status().kind(),
            ErrorKind::kNotFound);
  EXPECT_FALSE(otherProduct.Pending());
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"Not found", "Not found"}));
}

TEST(FindController, NothingOpenableIsNotFound) {
  TempDir dir;
  ManualClock clock;
  DevicePeer otherProduct(dir / "1d79-1235-a");
  auto backend = MakeVirtualBackend(dir.path(), clock);
  TraceRecorder trace;
  EXPECT_EQ(FindController(*backend).status().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"Not found"});
  EXPECT_FALSE(otherProduct.Pending());
}

// A backend whose controllers all refuse this user, as hidraw nodes do without the udev rule.
class RefusingBackend : public HidBackend {
 public:
  std::vector<DeviceInfo> Enumerate() override {
    return {{"/dev/x1", 0x1D79, 0x1234, "", "", ""}, {"/dev/x2", 0x1D79, 0x1234, "", "", ""}};
  }
  std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) override {
    if (!failure) return nullptr;
    failure->error = EACCES;
    failure->permission = true;
    failure->message = "no access to " + path;
    return nullptr;
  }
  std::string ArrivalMatchKey() const override { return "KEY"; }
  std::string StartNotices(std::function<void(const DeviceNotice&)>) override { return {}; }
  bool ReachesRealControllers() const override { return false; }
  void StopNotices() override {}
};

TEST(FindController, PermissionProblemIsReportedForAPerson) {
  RefusingBackend backend;
  TraceRecorder trace;
  const auto found = FindController(backend);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.status().kind(), ErrorKind::kPermission);
  EXPECT_EQ(found.status().message(), "no access to /dev/x1");
  EXPECT_EQ(trace.Lines(),
            (std::vector<std::string>{"Failed to access the USB device!", "no access to /dev/x1",
                                      "Failed to access the USB device!", "Not found"}));
}

TEST(NoticeMatching, ArrivalUpperCasesTheNameAndSearchesTheKey) {
  ManualClock clock;
  auto virt = MakeVirtualBackend("/nonexistent", clock);
  auto real = MakeHidapiBackend(clock);
  struct Case {
    const HidBackend* backend;
    const char* name;
    bool match;
  } cases[] = {
      {virt.get(), "/run/ports/1d79-1234-pad0", true},
      {virt.get(), "/run/ports/1D79-1234-PAD0", true},
      {virt.get(), "/run/ports/1d79-1235-pad0", false},
      {virt.get(), "/run/ports/01d79-12345", false},
      {real.get(), "/dev/hidraw3 HID_ID=0003:00001d79:00001234", true},
      {real.get(), "/dev/hidraw3 HID_ID=0003:00001D79:00001235", false},
      {real.get(), "/dev/hidraw3 HID_ID=0003:0000046D:0000C52B", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsControllerArrival(*c.backend, c.name), c.match) << c.name;
}

TEST(NoticeMatching, RemovalComparesWholePathsIgnoringCase) {
  struct Case {
    const char* notice;
    const char* stored;
    bool same;
  } cases[] = {
      {"/dev/hidraw3", "/dev/hidraw3", true},   {"/tmp/P/1D79-1234-A", "/tmp/p/1d79-1234-a", true},
      {"/dev/hidraw3", "/dev/hidraw30", false}, {"/dev/hidraw30", "/dev/hidraw3", false},
      {"/dev/hidraw4", "/dev/hidraw3", false},  {"", "/dev/hidraw3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSameDevicePath(c.notice, c.stored), c.same) << c.notice;
}

// Notices arrive on the backend's thread; the test waits for them (bounded in real time).
class NoticeQueue {
 public:
  void Push(const DeviceNotice& n) {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(n);
    cv_.notify_all();
  }
  bool Next(DeviceNotice* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !notices_.empty(); }))
      return false;
    *out = notices_.front();
    notices_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<DeviceNotice> notices_;
};

TEST(VirtualNoticesThreads, SocketsComingAndGoingAndHangUps) {
  TempDir dir;
  ManualClock clock;
  auto backend = MakeVirtualBackend(dir.path(), clock);
  NoticeQueue queue;
  ASSERT_FALSE(backend->StartNotices([&](const DeviceNotice& n) { queue.Push(n); }).empty());
  DeviceNotice n;

  std::ofstream(dir / "1d79-1234-plainfile") << "not a device";
  auto pad = std::make_unique<DevicePeer>(dir / "1d79-1234-pad0");
  ASSERT_TRUE(queue.Next(&n));
  EXPECT_EQ(n.kind, DeviceNotice::Kind::Arrival);
  EXPECT_EQ(n.interfaceName, pad->path());
  EXPECT_TRUE(IsControllerArrival(*backend, n.interfaceName));

  // A connection we shut down ourselves is no removal; the device side hanging up is.
  DevicePeer other(dir / "1d79-1234-pad1");
  ASSERT_TRUE(queue.Next(&n));
  EXPECT_EQ(n.interfaceName, other.path());
  auto mine = backend->Open(other.path(), nullptr);
  auto theirs = backend->Open(pad->path(), nullptr);
  ASSERT_TRUE(mine && theirs && other.Accept() && pad->Accept());
  mine->Shutdown();
  pad->Hangup();
  ASSERT_TRUE(queue.Next(&n));
  EXPECT_EQ(n.kind, DeviceNotice::Kind::Removal);
  EXPECT_EQ(n.interfaceName, pad->path());

  pad.reset();
  ASSERT_TRUE(std::filesystem::remove(dir / "1d79-1234-pad0"));
  ASSERT_TRUE(queue.Next(&n));
  EXPECT_EQ(n.kind, DeviceNotice::Kind::Removal);
  EXPECT_EQ(n.interfaceName, dir / "1d79-1234-pad0");
  backend->StopNotices();
}

}  // namespace
}  // namespace veltisp::link
