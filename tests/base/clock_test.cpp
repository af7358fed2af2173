#include "base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veltisp {
namespace {

TEST(ManualClockTest, WaitsMoveTimeAndRunAlarmsInOrder) {
  ManualClock clock(0xFFFFFF00u);  // close to the wrap on purpose
  std::vector<int> order;
  clock.At(0xFFFFFF00u + 300, [&] { order.push_back(2); });
  clock.At(0xFFFFFF00u + 100, [&] { order.push_back(1); });
  clock.SleepMs(250);
  EXPECT_EQ(order, std::vector<int>({1}));
  EXPECT_EQ(static_cast<uint32_t>(clock.TickMs() - 0xFFFFFF00u), 250u);
  clock.SleepMs(100);
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  EXPECT_EQ(clock.TickMs(), 94u);  // wrapped: 0xFFFFFF00 + 350
  EXPECT_EQ(clock.Elapsed(), 350u);
}

#ifdef _WIN32
TEST(ManualClockTest, HandleWaitReturnsAtOnceWhenSetAndJumpsOtherwise) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ManualClock clock;
  EXPECT_EQ(clock.WaitHandle(event, 500), 0);
  EXPECT_EQ(clock.Elapsed(), 500u);
  // An alarm that fires during the wait can set the event.
  clock.At(clock.TickMs() + 200, [&] { SetEvent(event); });
  EXPECT_EQ(clock.WaitHandle(event, 1000), 1);
  EXPECT_EQ(clock.Elapsed(), 1500u);
  EXPECT_EQ(clock.WaitHandle(event, 1000), 1);
  EXPECT_EQ(clock.Elapsed(), 1500u);  // set already: no time passes
  EXPECT_EQ(clock.WaitHandle(nullptr, 10), -1);
  CloseHandle(event);
}

// The real wait blocks for its time and no longer; it does not return early on an unset event.
TEST(RealClockTest, HandleWaitHoldsItsTimeAndSeesTheEvent) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  RealClock clock;
  const uint32_t start = clock.TickMs();
  EXPECT_EQ(clock.WaitHandle(event, 100), 0);
  EXPECT_GE(clock.TickMs() - start, 90u);  // the tick counter's granularity is 10-16 ms
  SetEvent(event);
  EXPECT_EQ(clock.WaitHandle(event, 100000), 1);
  CloseHandle(event);
}
#else
TEST(ManualClockTest, PollReturnsAtOnceWhenReadyAndJumpsOtherwise) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  ManualClock clock;
  EXPECT_EQ(clock.PollFd(sv[0], POLLIN, 500), 0);
  EXPECT_EQ(clock.Elapsed(), 500u);
  // An alarm that fires during the wait can make the descriptor ready.
  clock.At(clock.TickMs() + 200, [&] { ASSERT_EQ(write(sv[1], "x", 1), 1); });
  EXPECT_TRUE(clock.PollFd(sv[0], POLLIN, 1000) & POLLIN);
  EXPECT_EQ(clock.PollFd(sv[0], POLLIN, 1000) & POLLIN, POLLIN);
  close(sv[0]);
  close(sv[1]);
}
#endif

// A condition wait on the manual clock moves time and lets go of the caller's lock meanwhile, so an
// alarm that changes the condition under that lock runs inside the wait instead of deadlocking.
TEST(ManualClockTest, ConditionWaitMovesTimeWithTheLockLetGo) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  clock.At(300, [&] {
    std::lock_guard<std::mutex> held(mutex);
    set = true;
  });
  std::unique_lock<std::mutex> lock(mutex);
  clock.WaitCondition(changed, lock, 200);
  EXPECT_EQ(clock.Elapsed(), 200u);
  EXPECT_FALSE(set);
  clock.WaitCondition(changed, lock, 200);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(set);
  EXPECT_EQ(clock.Elapsed(), 400u);
}

}  // namespace
}  // namespace veltisp
