// The I/O-thread device against a fake system whose calls block as long as the test likes, as a
// hidraw write can: time-outs hold, late input is not lost, and the handle is released only once
// nothing runs on it. Real time, but only in fractions of a second.
#include "link/io_thread_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace veltisp::link {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What the fake system call layer holds; shared by the test and the fake handle.
struct FakeSystem {
  std::mutex m;
  std::condition_variable cv;
  bool holdWrites = false;
  bool readsIgnoreWait = false;  // a read returns only when input comes
  int writesEntered = 0;
  std::vector<Bytes> writes;
  std::deque<Bytes> inputs;
  bool released = false;

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
  void Change(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(m);
    change();
    cv.notify_all();
  }
};

class FakeIo final : public BlockingHidIo {
 public:
  explicit FakeIo(std::shared_ptr<FakeSystem> sys) : sys_(std::move(sys)) {}
  ~FakeIo() override {
    sys_->Change([&] { sys_->released = true; });
  }
  IoResult Write(const uint8_t* report, size_t len) override {
    std::unique_lock<std::mutex> lock(sys_->m);
    ++sys_->writesEntered;
    sys_->cv.notify_all();
    sys_->cv.wait(lock, [&] { return !sys_->holdWrites; });
    sys_->writes.emplace_back(report, report + len);
    return {IoStatus::Ok, len, 0};
  }
  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    std::unique_lock<std::mutex> lock(sys_->m);
    auto ready = [&] { return !sys_->inputs.empty(); };
    if (sys_->readsIgnoreWait) {
      sys_->cv.wait(lock, ready);
    } else if (!sys_->cv.wait_for(lock, milliseconds(wait_ms), ready)) {
      return {IoStatus::TimedOut, 0, 0};
    }
    Bytes in = sys_->inputs.front();
    sys_->inputs.pop_front();
    const size_t n = std::min(cap, in.size());
    std::memcpy(buf, in.data(), n);
    return {IoStatus::Ok, n, 0};
  }

 private:
  std::shared_ptr<FakeSystem> sys_;
};

struct Fixture {
  RealClock clock;
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<HidDevice> device =
      MakeIoThreadDevice(clock, "/dev/fake0", std::make_unique<FakeIo>(sys));
};

TEST(IoThreadDevice, WriteTimeOutHoldsWhileTheSystemBlocks) {
  Fixture f;
  f.sys->Change([&] { f.sys->holdWrites = true; });
  const Bytes a(64, 0xA), b(64, 0xB), c(64, 0xC);

  const auto t0 = steady_clock::now();
  EXPECT_EQ(f.device->Write(a.data(), 64, 100).status, IoStatus::TimedOut);
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(100));
  EXPECT_LT(took, milliseconds(1000));
  int entered = 0;
  f.sys->Change([&] { entered = f.sys->writesEntered; });

  // While the first write is still held, the next one waits its own time-out and is withdrawn.
  EXPECT_EQ(f.device->Write(b.data(), 64, 100).status, IoStatus::TimedOut);

  f.sys->Change([&] { f.sys->holdWrites = false; });
  const IoResult r = f.device->Write(c.data(), 64, 5000);
  EXPECT_EQ(r.status, IoStatus::Ok);
  EXPECT_EQ(r.bytes, 64u);
  std::lock_guard<std::mutex> lock(f.sys->m);
  // The held write went out (a write cannot be taken back), the withdrawn one never did.
  const std::vector<Bytes> expected = entered ? std::vector<Bytes>{a, c} : std::vector<Bytes>{c};
  EXPECT_EQ(f.sys->writes, expected);
}

TEST(IoThreadDevice, InputArrivingAfterTheReaderGaveUpIsKept) {
  Fixture f;
  f.sys->Change([&] { f.sys->readsIgnoreWait = true; });
  uint8_t old[kReportSize];
  std::memset(old, 0xEE, sizeof old);
  EXPECT_EQ(f.device->Read(old, sizeof old, 30).status, IoStatus::TimedOut);

  const Bytes report(64, 0x42);
  f.sys->Change([&] { f.sys->inputs.push_back(report); });
  uint8_t in[kReportSize] = {};
  const IoResult r = f.device->Read(in, sizeof in, 5000);
  ASSERT_EQ(r.status, IoStatus::Ok);
  EXPECT_EQ(Bytes(in, in + r.bytes), report);
  // The buffer of the read that timed out is never written after it returned.
  EXPECT_EQ(Bytes(old, old + sizeof old), Bytes(sizeof old, 0xEE));
  f.device->Shutdown();
}

TEST(IoThreadDevice, ShutdownWakesTheWaiterAndReleasesTheHandleOnlyWhenIdle) {
  Fixture f;
  f.sys->Change([&] { f.sys->holdWrites = true; });
  IoResult result;
  steady_clock::time_point returned;
  std::thread writer([&] {
    const Bytes a(64, 0xA);
    result = f.device->Write(a.data(), 64, 20000);
    returned = steady_clock::now();
  });
  ASSERT_TRUE(f.sys->WaitFor([&] { return f.sys->writesEntered == 1; }));
  const auto shut = steady_clock::now();
  f.device->Shutdown();
  writer.join();
  EXPECT_EQ(result.status, IoStatus::Gone);
  EXPECT_LT(returned - shut, milliseconds(1000));
  uint8_t in[kReportSize];
  EXPECT_EQ(f.device->Read(in, sizeof in, 1000).status, IoStatus::Gone);

  f.device.reset();  // the device object may go while the system still holds the call
  {
    std::lock_guard<std::mutex> lock(f.sys->m);
    EXPECT_FALSE(f.sys->released);
  }
  f.sys->Change([&] { f.sys->holdWrites = false; });
  EXPECT_TRUE(f.sys->WaitFor([&] { return f.sys->released; }));
}

}  // namespace
}  // namespace veltisp::link
