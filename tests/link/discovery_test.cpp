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
#include "link/looking_notices.h"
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

// ---- the link's own word: hang-up, and notices made by looking

namespace veltisp::link {
namespace {

// An opened virtual device says it is gone when the device side hangs up, and only then: a
// shutdown of our own is no hang-up to hear (though it is gone to whoever asks).
TEST(HangUp, TheDeviceSaysItselfWhenItsPeerIsGone) {
  TempDir dir;
  ManualClock clock;
  auto backend = MakeVirtualBackend(dir.path(), clock);
  DevicePeer theirs(dir / "1d79-1234-pad0"), mine(dir / "1d79-1234-pad1");
  auto device = backend->Open(theirs.path(), nullptr);
  auto own = backend->Open(mine.path(), nullptr);
  ASSERT_TRUE(device && own && theirs.Accept() && mine.Accept());
  NoticeQueue heard;
  device->WatchHangUp([&] { heard.Push({DeviceNotice::Kind::Removal, theirs.path()}); });
  own->WatchHangUp([&] { heard.Push({DeviceNotice::Kind::Removal, mine.path()}); });
  EXPECT_FALSE(device->HungUp());
  EXPECT_FALSE(own->HungUp());

  own->Shutdown();
  EXPECT_TRUE(own->HungUp());
  theirs.Hangup();
  DeviceNotice n;
  ASSERT_TRUE(heard.Next(&n));
  EXPECT_EQ(n.interfaceName, theirs.path());
  EXPECT_TRUE(device->HungUp());
  // For good, also once a device of the same name is back.
  DevicePeer again(dir / "1d79-1234-pad0");
  EXPECT_TRUE(device->HungUp());
}

// A device whose server takes no connection is given up within a bound, and says why.
TEST(HangUp, ADeviceThatTakesNoConnectionIsGivenUp) {
  TempDir dir;
  ManualClock clock;
  auto backend = MakeVirtualBackend(dir.path(), clock);
  DevicePeer stuck(dir / "1d79-1234-pad0");
  // Its queue of connections (four) filled by hosts it never takes.
  std::vector<std::shared_ptr<HidDevice>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(backend->Open(stuck.path(), nullptr));
  OpenFailure failure;
  const uint64_t before = clock.Elapsed();
  EXPECT_EQ(backend->Open(stuck.path(), &failure), nullptr);
  EXPECT_LE(clock.Elapsed() - before, 300u);
  EXPECT_NE(failure.message.find("does not accept connections"), std::string::npos) << failure.message;
  EXPECT_FALSE(failure.permission);
}

// A backend with no notices of its own: the controllers it lists, changed by the test.
class Listed final : public HidBackend {
 public:
  void Set(std::vector<DeviceInfo> devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(devices);
  }
  std::vector<DeviceInfo> Enumerate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
  }
  std::shared_ptr<HidDevice> Open(const std::string&, OpenFailure*) override { return nullptr; }
  std::string ArrivalMatchKey() const override { return "KEY:1D79:1234"; }
  std::string StartNotices(std::function<void(const DeviceNotice&)>) override { return {}; }
  void StopNotices() override {}
  bool ReachesRealControllers() const override { return true; }

 private:
  std::mutex mutex_;
  std::vector<DeviceInfo> devices_;
};

// Without the system's notices the backend looks, and tells what came and went as notices an
// arrival match recognises; with them, it tells only the system's.
TEST(LookingNotices, WhatComesAndGoesIsToldWhereTheSystemTellsNothing) {
  auto owned = std::make_unique<Listed>();
  Listed& listed = *owned;
  listed.Set({{"/dev/a", 0x1D79, 0x1234, "", "", ""}});
  auto backend = WithLookingNotices(std::move(owned), 5);
  NoticeQueue queue;
  EXPECT_EQ(backend->StartNotices([&](const DeviceNotice& n) { queue.Push(n); }), kLookingNoticeSource);
  listed.Set({{"/dev/b", 0x1D79, 0x1234, "", "", ""}, {"/dev/c", 0x1D79, 0x1235, "", "", ""}});
  DeviceNotice gone, came;
  ASSERT_TRUE(queue.Next(&gone));
  ASSERT_TRUE(queue.Next(&came));
  EXPECT_EQ(gone.kind, DeviceNotice::Kind::Removal);
  EXPECT_EQ(gone.interfaceName, "/dev/a");
  EXPECT_EQ(came.kind, DeviceNotice::Kind::Arrival);
  EXPECT_TRUE(IsControllerArrival(*backend, came.interfaceName)) << came.interfaceName;
  EXPECT_EQ(came.interfaceName.rfind("/dev/b", 0), 0u);  // another product is no controller
  backend->StopNotices();

  TempDir dir;
  ManualClock clock;
  auto hearing = WithLookingNotices(MakeVirtualBackend(dir.path(), clock), 5);
  EXPECT_NE(hearing->StartNotices([](const DeviceNotice&) {}), kLookingNoticeSource);
  hearing->StopNotices();
}

}  // namespace
}  // namespace veltisp::link
