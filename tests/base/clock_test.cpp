#include "base/clock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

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

}  // namespace
}  // namespace veltisp
