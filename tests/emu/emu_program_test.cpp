// veltisp-emu as a process: usage errors, serving one session with --once, the flash dump, and the
// signals that unplug and plug it in again.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using veltisp::testing::ReadFile;

// Runs veltisp-emu with `args`, stderr into `log`; returns its process id.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    // execv takes pointers to writable characters, so the arguments are copied into strings of the
    // child's own. The pointers are taken once `copy` has its final size, so none of them goes
    // stale.
    std::vector<char*> argv;
    std::string program = VELTISP_EMU_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed start leaves through _exit, so the forked child never runs the test program's exit
    // handlers or flushes its buffers. Codes 126 and 127 can't be mistaken for the 0 or 2 the
    // tests expect.
    if (!std::freopen(log.c_str(), "w", stderr)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Blocks without a time limit until the child ends. Death by a signal gives -1, so it never passes
// for an exit code.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls for `p` to appear or to vanish, 500 times 10 ms apart: about five seconds before it gives
// up.
bool WaitFor(const fs::path& p, bool present) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class EmuProgramTest : public ::testing::Test {
 protected:
  const veltisp::testing::ShortScratchDir dir_;
};

TEST_F(EmuProgramTest, UsageErrorsExitWithTwoAndOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--dir"},
      {"--dir", "/tmp", "--fault", "drop-output=0"},
      {"--dir", "/tmp", "--fault", "melt=3"},
      {"--dir", "/tmp", "--vid", "12345"},
      {"--dir", "/tmp", "--chip-id", "x"},
      {"--dir", "/tmp", "--bogus"},
      {"--gadget", "--uhid"},
      {"--gadget", "--dir", "/tmp"},
      {"--dir", "/tmp", "--udc", "dummy_udc.0"},
      {"--dir", "/tmp", "--replay", ""},
      {"--dir", "/tmp", "--replay", (dir_ / "fifo").string()},  // refused without waiting for a writer
  };
  // Must exist before the loop, or the last case would name an absent file instead of a FIFO.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const auto& args : cases) {
    // Each run truncates the log, so the line count below covers that run alone.
    const fs::path log = dir_ / "usage.log";
    EXPECT_EQ(WaitExit(Spawn(args, log)), 2) << testing::PrintToString(args);
    const std::string text = ReadFile(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST_F(EmuProgramTest, OnceServesOneSessionAndWritesTheFlash) {
  const fs::path sock = dir_ / "1d79-4321-padA";
  const fs::path flash = dir_ / "flash.bin";
  const pid_t pid = Spawn({"--dir", dir_.path().string(), "--name", "padA", "--pid", "4321",
                           "--once", "--flash-out", flash.string()},
                          dir_ / "emu.log");
  // The socket shows that the program is up; SIGUSR1 would by default kill a process that hasn't
  // yet arranged to handle it.
  ASSERT_TRUE(WaitFor(sock, true)) << ReadFile(dir_ / "emu.log");

  // Pull it out and plug it in again by signal.
  kill(pid, SIGUSR1);
  // Wait out the unplug before sending SIGUSR2, as two pending signals may be taken in either
  // order.
  ASSERT_TRUE(WaitFor(sock, false));
  kill(pid, SIGUSR2);
  ASSERT_TRUE(WaitFor(sock, true));

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Report ID 0, then two little-endian 32-bit values: command 0xAB in bytes 1 to 4 and packet
  // number 7 in bytes 5 to 8.
  uint8_t close_packet[64] = {0x00, 0xAB, 0x00, 0x00, 0x00, 0x07};
  ASSERT_EQ(send(fd, close_packet, sizeof close_packet, 0), 64);
  close(fd);

  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(fs::file_size(flash), 1u << 20);
  const std::string log = ReadFile(dir_ / "emu.log");
  EXPECT_NE(log.find("session 1:"), std::string::npos) << log;
  EXPECT_NE(log.find("not complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("no closing packet"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(sock));
}

TEST_F(EmuProgramTest, SigtermStopsCleanly) {
  const fs::path sock = dir_ / "1d79-1234-pad0";
  const pid_t pid = Spawn({"--dir", dir_.path().string()}, dir_ / "emu.log");
  ASSERT_TRUE(WaitFor(sock, true)) << ReadFile(dir_ / "emu.log");
  kill(pid, SIGTERM);
  // Unhandled, SIGTERM would give -1 here; 0 means the program caught it and exited by itself.
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_FALSE(fs::exists(sock));
}

}  // namespace
