// The emulated controller served over its socket, seen from the tool's side of the connection:
// plugging creates the named socket file, reports travel as 64-byte datagrams, unplugging closes the
// connection and removes the file, and plugging in again starts a new session on the same flash.
#include "emu/virtual_controller.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/emu/report_literal.h"
#include "tests/support/run.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace veltisp::emu {
namespace {

const Report kIdRead = R({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2,
                          0xA1, 0x03, 0x9D});
const Report kIdAnswer = R({0x00, 0x30, 0xFF, 0x0A, 0xAD, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x00, 0x56,
                            0x58, 0xF2});

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits up to 5 s for one datagram; its length, 0 when the connection closed, -1 on time-out.
ssize_t Receive(int fd, Report& out) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return -1;
  return recv(fd, out.data(), out.size(), 0);
}

class VirtualControllerTest : public ::testing::Test {
 protected:
  VirtualControllerOptions Options() {
    VirtualControllerOptions o;
    o.dir = dir_;
    return o;
  }

  const testing::ShortScratchDir scratch_;
  const std::string dir_ = scratch_.path().string();
};

TEST_F(VirtualControllerTest, ServesUnplugsAndServesAgainAfterReplug) {
  std::atomic<int> sessions_seen{0};
  VirtualControllerOptions options = Options();
  options.on_session_end = [&](const ControllerStats&) { sessions_seen.fetch_add(1); };
  VirtualController vc(options);
#ifdef _WIN32
  const std::string path = dir_ + "\\1d79-1234-pad0";  // the system's own separator
#else
  const std::string path = dir_ + "/1d79-1234-pad0";
#endif
  EXPECT_EQ(vc.SocketPath(), path);
  EXPECT_FALSE(Exists(path));

  ASSERT_TRUE(vc.Plug()) << vc.LastError();
  EXPECT_TRUE(Exists(path));
  // Nothing else is left in the directory (the socket is bound under another name first).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);

  int fd = Connect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, kIdRead.data(), kIdRead.size(), 0), 64);
  Report in{};
  ASSERT_EQ(Receive(fd, in), 64);
  EXPECT_EQ(in, kIdAnswer);

  vc.Unplug();
  EXPECT_FALSE(vc.IsPlugged());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Receive(fd, in), 0);  // the connection is gone
  close(fd);
  EXPECT_TRUE(vc.WaitForSessionsEnded(1, std::chrono::seconds(5)));
  EXPECT_EQ(sessions_seen.load(), 1);
  EXPECT_EQ(Connect(path), -1);

  ASSERT_TRUE(vc.Plug());
  fd = Connect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, kIdRead.data(), kIdRead.size(), 0), 64);
  ASSERT_EQ(Receive(fd, in), 64);
  EXPECT_EQ(in, kIdAnswer);
  const Report close_packet = R({0x00, 0xAB, 0x00, 0x00, 0x00, 0x01});
  ASSERT_EQ(send(fd, close_packet.data(), close_packet.size(), 0), 64);
  close(fd);
  EXPECT_TRUE(vc.WaitForSessionsEnded(2, std::chrono::seconds(5)));
  const ControllerStats stats = vc.Stats();
  EXPECT_EQ(stats.sessions, 2u);
  EXPECT_EQ(stats.word_reads, 2u);
  EXPECT_TRUE(stats.session_ended);
  EXPECT_EQ(stats.closing_packet_number, 1u);
  EXPECT_TRUE(Exists(path));  // the tool letting go is not an unplug
}

TEST_F(VirtualControllerTest, UnplugFaultRemovesTheSocketAndReplugPutsItBack) {
  VirtualControllerOptions options = Options();
  options.name = "pad7";
  options.vendor_id = 0xABCD;
  options.product_id = 0x0042;
  options.replug_after_ms = 100;
  options.controller.faults.unplug_after = 1;
  VirtualController vc(options);
  const std::string path = dir_ + "/abcd-0042-pad7";
  ASSERT_TRUE(vc.Plug());
  const int fd = Connect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, kIdRead.data(), kIdRead.size(), 0), 64);
  Report in{};
  EXPECT_EQ(Receive(fd, in), 0);
  close(fd);
  EXPECT_TRUE(vc.WaitForSessionsEnded(1, std::chrono::seconds(5)));

  // Back within the replug delay plus generous slack.
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = Exists(path);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(back);
  const int again = Connect(path);
  ASSERT_GE(again, 0);
  ASSERT_EQ(send(again, kIdRead.data(), kIdRead.size(), 0), 64);
  ASSERT_EQ(Receive(again, in), 64);
  EXPECT_EQ(in, kIdAnswer);
  close(again);
}

TEST_F(VirtualControllerTest, LatencyHoldsEachReportBack) {
  VirtualControllerOptions options = Options();
  options.latency_us = 30000;
  VirtualController vc(options);
  ASSERT_TRUE(vc.Plug());
  const int fd = Connect(vc.SocketPath());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(send(fd, kIdRead.data(), kIdRead.size(), 0), 64);
  Report in{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Receive(fd, in), 64);
    EXPECT_EQ(in, kIdAnswer);
  }
  // Two reports in and two out, each taking at least the latency, the last of them not waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  close(fd);
}

// The tool lets go mid-exchange: it writes the closing packet and closes at once, while an answer
// is still on its way to it, or has arrived and was never read (the kernel then reports a reset to
// the controller's side ahead of the reports queued there). The packet was delivered before the
// close, so it counts, as it would on a controller.
TEST_F(VirtualControllerTest, TakesTheClosingPacketWhenTheToolClosesMidExchange) {
  for (const bool answerArrived : {false, true}) {
    SCOPED_TRACE(answerArrived ? "answer unread" : "answer still queued");
    VirtualControllerOptions options = Options();
    options.latency_us = 50000;
    VirtualController vc(options);
    ASSERT_TRUE(vc.Plug());
    const int fd = Connect(vc.SocketPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, kIdRead.data(), kIdRead.size(), 0), 64);
    if (answerArrived) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);  // the answer is there; it is left unread
    }
    const Report close_packet = R({0x00, 0xAB, 0x00, 0x00, 0x00, 0x07});
    ASSERT_EQ(send(fd, close_packet.data(), close_packet.size(), 0), 64);
    close(fd);
    ASSERT_TRUE(vc.WaitForSessionsEnded(1, std::chrono::seconds(5)));
    const ControllerStats stats = vc.Stats();
    EXPECT_EQ(stats.word_reads, 1u);
    EXPECT_EQ(stats.closing_packets, 1u);
    EXPECT_EQ(stats.closing_packet_number, 7u);
  }
}

TEST_F(VirtualControllerTest, PlugFailsWithAReasonWhenTheDirectoryIsMissing) {
  VirtualControllerOptions options = Options();
  options.dir = dir_ + "/missing";
  VirtualController vc(options);
  EXPECT_FALSE(vc.Plug());
  EXPECT_FALSE(vc.LastError().empty());
  EXPECT_FALSE(vc.IsPlugged());
}

}  // namespace
}  // namespace veltisp::emu
