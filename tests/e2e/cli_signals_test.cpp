// veltisp-cli run as a process while it works: stopped by signals mid-update, and its output read
// through a pipe as it comes. The controllers are emulated in this test's process and served in a
// directory (--virtual), so the test sees what each one received, its closing packet above all;
// a latency per report makes a controller slow enough to be caught mid-update.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/virtual_controller.h"
#include "tests/support/process.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::Json;
using testing::ReadFile;

// A line of what fills a pipe before the program writes to it.
const std::string kFiller(63, 'x');

// veltisp-cli started in the background: stdout is a pipe the test reads while it runs, stderr a
// file (or `errFd`, a terminal). `fullPipe`: stdout's pipe is full before the program starts, so
// its every write waits until the test reads (lines of kFiller come first). `env`: NAME=VALUE
// settings on top of the test's own.
class RunningCli {
 public:
  RunningCli(const std::vector<std::string>& args, const fs::path& errFile, int errFd = -1,
             bool fullPipe = false, const std::vector<std::string>& env = {})
      : errFile_(errFile) {
    // Made before fork: the emulators' threads run in this process.
    const testing::ExecVectors exec(VELTISP_CLI, args, env);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (fullPipe) {
      fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
      const std::string line = kFiller + "\n";
      while (write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      }
      fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) & ~O_NONBLOCK);
    }
    const int err = errFd >= 0 ? errFd : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execve(exec.argv()[0], exec.argv(), exec.envp());
      _exit(127);
    }
    close(out[1]);
    if (errFd < 0) close(err);
    out_ = out[0];
  }
  ~RunningCli() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  RunningCli(const RunningCli&) = delete;
  RunningCli& operator=(const RunningCli&) = delete;

  bool Started() const { return pid_ > 0 && out_ >= 0; }
  void Signal(int sig) const { kill(pid_, sig); }
  std::string Err() const { return ReadFile(errFile_); }

  // The next line on stdout, without its newline (lines of kFiller left out); nothing when stdout
  // ends or `limit` passes.
  std::optional<std::string> ReadLine(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
      const size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (line == kFiller) continue;
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits up to `limit` for stderr to hold `text`.
  bool AwaitErr(const std::string& text, milliseconds limit) const {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return Err().find(text) != std::string::npos;
  }

  // The exit status once the program has ended (-1 when a signal ended it), or nothing when it is
  // still running after `limit`.
  std::optional<int> Wait(milliseconds limit) {
    for (auto end = steady_clock::now() + limit;;) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      }
      if (steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

 private:
  fs::path errFile_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

class CliSignals : public ::testing::Test {
 protected:
  // Serves controller "padN", plugged in; each report takes `latencyUs` either way.
  emu::VirtualController& Serve(int n, uint32_t latencyUs) {
    emu::VirtualControllerOptions options;
    options.dir = usb_.string();
    options.name = "pad" + std::to_string(n);
    options.latency_us = latencyUs;
    controllers_[n] = std::make_unique<emu::VirtualController>(options);
    EXPECT_TRUE(controllers_[n]->Plug()) << controllers_[n]->LastError();
    return *controllers_[n];
  }
  std::string PathOf(int n) const { return controllers_.at(n)->SocketPath(); }

  // Waits until controller `n` has taken `reports` output reports: its update is well under way.
  bool AwaitReports(int n, uint32_t reports) const {
    for (auto end = steady_clock::now() + seconds(30); steady_clock::now() < end;) {
      if (controllers_.at(n)->Stats().output_reports >= reports) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // What controller `n` took in its one session, once that session has ended.
  emu::ControllerStats EndedSession(int n) const {
    EXPECT_TRUE(controllers_.at(n)->WaitForSessionsEnded(1, milliseconds(10000))) << "pad" << n;
    return controllers_.at(n)->Stats();
  }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.push_back("--virtual");
    args.push_back(usb_.string());
    return args;
  }

  void SetUp() override { fs::create_directories(usb_); }

  testing::ScratchDir dir_{"vs"};
  fs::path usb_ = dir_ / "usb";  // the controllers' directory; short: a socket path has 107 bytes
  fs::path errFile_ = dir_ / "stderr";
  std::map<int, std::unique_ptr<emu::VirtualController>> controllers_;
};

// A second signal interrupts the station's updates as update --all is interrupted, whichever of
// the two signals it is.
TEST_F(CliSignals, StationSecondSignalInterrupts) {
  struct Case {
    int first, second;
    int status;
  } cases[] = {{SIGINT, SIGINT, 130}, {SIGTERM, SIGTERM, 143}, {SIGTERM, SIGINT, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    controllers_.clear();
    // Slow enough that both are mid-update for many seconds.
    Serve(0, 2000);
    Serve(1, 2000);
    RunningCli cli(Args({"station", "--json"}), errFile_);
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(AwaitReports(0, 100) && AwaitReports(1, 100)) << cli.Err();

    cli.Signal(c.first);
    // The first only stops new updates: both go on until the second.
    ASSERT_TRUE(cli.AwaitErr("stopping after the 2 update(s) in progress", milliseconds(10000))) << cli.Err();
    const uint32_t before = controllers_[0]->Stats().output_reports;
    ASSERT_TRUE(AwaitReports(0, before + 20)) << "the update stopped at the first signal";
    cli.Signal(c.second);
    const auto status = cli.Wait(milliseconds(15000));
    ASSERT_TRUE(status.has_value()) << "still running after the second signal: " << cli.Err();
    EXPECT_EQ(*status, c.status) << cli.Err();

    std::map<std::string, Json> byPath;
    std::optional<Json> summary;
    while (auto line = cli.ReadLine(milliseconds(1000))) {
      const Json j = testing::JsonReader(*line).ReadDocument();
      if (j["stopped"].boolean) {
        summary = j;
      } else {
        byPath[j["path"].text] = j;
      }
    }
    ASSERT_EQ(byPath.size(), 2u);
    for (int n = 0; n < 2; ++n) {
      const Json& r = byPath[PathOf(n)];
      EXPECT_EQ(r["result"].text, "failure") << "pad" << n;
      EXPECT_EQ(r["reason"].text, "interrupted") << "pad" << n;
      EXPECT_EQ(r["error"].text, "interrupted") << "pad" << n;
      EXPECT_EQ(r["code"].kind, Json::kNull) << "pad" << n;
      const emu::ControllerStats s = EndedSession(n);
      EXPECT_EQ(s.closing_packets, 1u) << "pad" << n;
      EXPECT_TRUE(s.session_ended) << "pad" << n;
      EXPECT_FALSE(s.update_complete) << "pad" << n;
    }
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["done"].number, 0u);
    EXPECT_EQ((*summary)["failed"].number, 2u);
  }
}

// A person at the station hears each unplug, and the summary counts the controllers, a replugged
// one once, beside the updates.
TEST_F(CliSignals, StationSaysAnUnplugAndCountsControllers) {
  Serve(0, 0);
  Serve(1, 0);
  RunningCli cli(Args({"station"}), errFile_);
  ASSERT_TRUE(cli.Started());
  ASSERT_TRUE(controllers_[0]->WaitForSessionsEnded(1, milliseconds(60000))) << cli.Err();
  ASSERT_TRUE(controllers_[1]->WaitForSessionsEnded(1, milliseconds(60000))) << cli.Err();
  controllers_[0]->Unplug();
  ASSERT_TRUE(cli.AwaitErr("veltisp-cli: controller unplugged: " + PathOf(0) + "\n", milliseconds(10000))) << cli.Err();
  ASSERT_TRUE(controllers_[0]->Plug()) << controllers_[0]->LastError();
  ASSERT_TRUE(controllers_[0]->WaitForSessionsEnded(2, milliseconds(60000))) << cli.Err();
  cli.Signal(SIGINT);
  std::vector<std::string> lines;
  while (auto line = cli.ReadLine(milliseconds(30000))) lines.push_back(*line);
  const auto status = cli.Wait(milliseconds(15000));
  ASSERT_TRUE(status.has_value()) << cli.Err();
  EXPECT_EQ(*status, 0) << cli.Err();
  ASSERT_EQ(lines.size(), 4u) << cli.Err();
  EXPECT_EQ(lines.back(), "Station stopped: 2 controller(s): 2 updated, 0 failed (3 updates: 3 passed, 0 failed)");
  // Said once, though the link may hear the unplug besides the system's notice.
  const std::string err = cli.Err();
  EXPECT_EQ(err.find("controller unplugged"), err.rfind("controller unplugged")) << err;
}

// update --all on a pipe: the fast controllers' results come out while the slow one is still
// being written; a SIGTERM then ends the slow one, which is told as interrupted.
TEST_F(CliSignals, UpdateAllResultsAsTheyEnd) {
  Serve(0, 0);
  Serve(1, 0);
  Serve(2, 5000);  // about a minute for its whole update
  RunningCli cli(Args({"update", "--all"}), errFile_);
  ASSERT_TRUE(cli.Started());

  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    auto line = cli.ReadLine(milliseconds(60000));
    ASSERT_TRUE(line.has_value()) << cli.Err();
    lines.push_back(*line);
  }
  // Both fast ones told, and the slow one neither finished nor let go of.
  EXPECT_EQ(controllers_[2]->SessionsEnded(), 0u);
  EXPECT_FALSE(controllers_[2]->Stats().update_complete);
  std::sort(lines.begin(), lines.end());
  for (int n = 0; n < 2; ++n) {
    const std::string head = "PASS  " + PathOf(n) + " (serial pad" + std::to_string(n) + ")  ";
    EXPECT_EQ(lines[static_cast<size_t>(n)].substr(0, head.size()), head) << lines[static_cast<size_t>(n)];
    EXPECT_EQ(lines[static_cast<size_t>(n)].back(), 's');
  }

  cli.Signal(SIGTERM);
  const auto stopped = steady_clock::now();
  const auto status = cli.Wait(milliseconds(10000));
  ASSERT_TRUE(status.has_value()) << cli.Err();
  // Within a second as a rule; the bound leaves room for sanitizers.
  EXPECT_LT(steady_clock::now() - stopped, seconds(5));
  EXPECT_EQ(*status, 143) << cli.Err();
  const auto slow = cli.ReadLine(milliseconds(1000));
  ASSERT_TRUE(slow.has_value());
  const std::string head = "FAIL  " + PathOf(2) + " (serial pad2)  ";
  EXPECT_EQ(slow->substr(0, head.size()), head) << *slow;
  // Interrupted, and where the failed controller's reports are kept.
  const std::string interrupted = "s: the update was interrupted - run it again to finish it; its reports are kept in ";
  const size_t at = slow->find(interrupted);
  ASSERT_NE(at, std::string::npos) << *slow;
  const std::string kept = slow->substr(at + interrupted.size());
  EXPECT_NE(kept.find("-failed.cap.gz"), std::string::npos) << *slow;
  EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_EQ(cli.ReadLine(milliseconds(1000)), "3 controller(s): 2 updated, 1 failed");
  EXPECT_EQ(cli.ReadLine(milliseconds(1000)), std::nullopt);  // nothing printed twice
  EXPECT_EQ(EndedSession(2).closing_packets, 1u);
}

// Anything but a regular file could hold the update where no signal reaches it (a FIFO nobody
// reads blocks open()), so it is refused before the update starts.
TEST_F(CliSignals, CaptureOnlyARegularFile) {
  const fs::path fifo = dir_ / "fifo", link = dir_ / "link", target = dir_ / "target.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(target) << "kept\n"; }
  fs::create_symlink(target, link);
  struct Case {
    fs::path path;
    const char* words;
  } cases[] = {{fifo, "is a FIFO"}, {dir_.path(), "is a directory"}, {"/dev/null", "is a device"},
               {link, "is a symbolic link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // `timeout` turns a capture that blocks into a failure here instead of a hung test; KILL in
    // the end, since a program stuck that way may not heed SIGTERM either.
    const testing::Ran r = testing::RunShell(
        std::string("timeout -k 5 60 '") + VELTISP_CLI + "' update --simulate --json --capture '" + c.path.string() + "'",
        dir_.path());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const Json j = r.json();
    EXPECT_NE(j["error"].text.find(c.words), std::string::npos) << r.out;
    EXPECT_EQ(j["exit_status"].number, 2u);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
  // Refused without writing through the link.
  EXPECT_EQ(ReadFile(target), "kept\n");
}

// The terminal closing under an update (SIGHUP) ends it as SIGTERM does: "interrupted", the
// closing packet, a whole capture, and a status of its own; the station is interrupted at once,
// since nobody is left to send a second signal.
TEST_F(CliSignals, HangUpEndsAnUpdateAsSigtermDoes) {
  for (const bool station : {false, true}) {
    SCOPED_TRACE(station ? "station" : "update");
    controllers_.clear();
    Serve(0, 2000);  // a minute for the whole update: caught well inside it
    const fs::path capture = dir_ / "capture.txt";
    RunningCli cli(Args(station ? std::vector<std::string>{"station", "--json"}
                                : std::vector<std::string>{"update", "--json", "--capture", capture.string()}),
                   errFile_);
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(AwaitReports(0, 100)) << cli.Err();
    cli.Signal(SIGHUP);
    const auto status = cli.Wait(milliseconds(15000));
    ASSERT_TRUE(status.has_value()) << "still running after SIGHUP: " << cli.Err();
    EXPECT_EQ(*status, 129) << cli.Err();
    const auto line = cli.ReadLine(milliseconds(1000));
    ASSERT_TRUE(line.has_value()) << cli.Err();
    const Json j = testing::JsonReader(*line).ReadDocument();
    EXPECT_EQ(j["error"].text, "interrupted") << *line;
    EXPECT_EQ(j["category"].text, "interrupted") << *line;
    const emu::ControllerStats s = EndedSession(0);
    EXPECT_EQ(s.closing_packets, 1u);
    EXPECT_FALSE(s.update_complete);
    if (!station) {
      // Whole: every line ended, the last report the closing packet.
      const std::string text = ReadFile(capture);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      const size_t last = text.rfind('\n', text.size() - 2);
      EXPECT_EQ(text.substr(last + 1, 14), "> 00 AB 00 00 ") << text.substr(last + 1);
    }
  }
}

// With --simulate the controller's folder is the program's own: a SIGHUP leaves none behind.
TEST_F(CliSignals, HangUpLeavesNoSimulatedControllerBehind) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  RunningCli cli({"update", "--simulate", "--json", "--no-capture"}, errFile_, -1, false,
                 {"TMPDIR=" + tmp.string()});
  ASSERT_TRUE(cli.Started());
  // Its folder appears once the simulated controller is plugged in.
  for (auto end = steady_clock::now() + seconds(30); fs::is_empty(tmp) && steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_FALSE(fs::is_empty(tmp));
  cli.Signal(SIGHUP);
  const auto status = cli.Wait(milliseconds(15000));
  ASSERT_TRUE(status.has_value()) << cli.Err();
  // Interrupted, or done already if the update was quicker than the signal.
  EXPECT_TRUE(*status == 129 || *status == 0) << *status << cli.Err();
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

// A controller whose server takes no connection (its queue of them full) is given up at once with
// the reason, not waited for without end.
TEST_F(CliSignals, AControllerThatTakesNoConnectionIsGivenUp) {
  const fs::path socketPath = usb_ / "1d79-1234-pad0";
  const int server = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 0), 0);
  // One connection waits in the queue and is never taken: the queue is full.
  const int waiting = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const char* command : {"update --no-capture", "info"}) {
    SCOPED_TRACE(command);
    const auto start = steady_clock::now();
    const testing::Ran r = testing::RunShell("timeout -k 5 60 '" + std::string(VELTISP_CLI) + "' " + command +
                                                 " --json --virtual '" + usb_.string() + "'",
                                             dir_.path());
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.json()["error"].text.find("does not accept connections"), std::string::npos) << r.out;
  }
  close(waiting);
  close(server);
}

// ---- output that does not flow: the update's decision and the unplug do not wait for it

// A terminal for stderr whose output is paused, as Ctrl+S pauses it: every write to it waits
// until Resume(), after which whatever comes is read and thrown away.
class PausedTerminal {
 public:
  PausedTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    t.c_iflag |= IXON;
    tcsetattr(slave_, TCSANOW, &t);
    const char stop = 0x13;  // Ctrl+S
    ready_ = write(master_, &stop, 1) == 1;
  }
  ~PausedTerminal() {
    if (slave_ >= 0) close(slave_);
    if (drain_.joinable()) drain_.join();
    if (master_ >= 0) close(master_);
  }
  PausedTerminal(const PausedTerminal&) = delete;
  PausedTerminal& operator=(const PausedTerminal&) = delete;

  bool Ready() const { return ready_ && slave_ >= 0; }
  int Fd() const { return slave_; }
  // The program has the terminal: the test's own end of it goes, so reading ends with the program.
  void LetGo() {
    close(slave_);
    slave_ = -1;
  }
  void Resume() {
    const char start = 0x11;  // Ctrl+Q
    [[maybe_unused]] const ssize_t n = write(master_, &start, 1);
    drain_ = std::thread([fd = master_] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  bool ready_ = false;
  std::thread drain_;
};

enum class Blocked { kPausedTerminal, kFullPipe };

struct StuckCase {
  const char* name;
  std::vector<std::string> args;
  Blocked blocked;
};

class CliStuckOutput : public CliSignals, public ::testing::WithParamInterface<StuckCase> {
 protected:
  // A controller served under "pad0" that says when the image-end record has reached it: the
  // tool then reads it back in one round trip and waits its last second.
  std::unique_ptr<emu::VirtualController> Controller(uint32_t chipId, bool sayImageEnd) {
    emu::VirtualControllerOptions options;
    options.dir = usb_.string();
    options.name = "pad0";
    options.controller.chip_id = chipId;
    if (sayImageEnd) {
      options.on_log = [this](const std::string& line) {
        if (line.find("image end") == std::string::npos) return;
        std::lock_guard<std::mutex> lock(mutex_);
        imageEnd_ = true;
        changed_.notify_all();
      };
    }
    return std::make_unique<emu::VirtualController>(options);
  }

  // The update has ended in the program: its kept capture says how.
  bool AwaitFailureKept(milliseconds limit) const {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
      const testing::Ran r = testing::RunShell("gzip -dc '" + (state_ / "veltisp" / "captures").string() +
                                                   "'/*.cap.gz 2>/dev/null",
                                               dir_.path());
      if (r.out.find("# the update failed (unplugged)") != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  fs::path state_ = dir_ / "state";
  std::mutex mutex_;
  std::condition_variable changed_;
  bool imageEnd_ = false;
};

// The controller is swapped for another inside the update's last second while the program's
// output goes nowhere: no PASS, the newcomer gets nothing of that update, and the program lets go
// of the controller before it waits for its output.
TEST_P(CliStuckOutput, ASwapInTheLastSecondIsNoPass) {
  const StuckCase& c = GetParam();
  const bool station = c.args[0] == "station";
  std::unique_ptr<emu::VirtualController> original = Controller(0x58560000, true);
  ASSERT_TRUE(original->Plug()) << original->LastError();
  std::unique_ptr<emu::VirtualController> newcomer = Controller(0x58560001, false);
  PausedTerminal terminal;
  ASSERT_TRUE(terminal.Ready());
  RunningCli cli(Args(c.args), errFile_, c.blocked == Blocked::kPausedTerminal ? terminal.Fd() : -1,
                 c.blocked == Blocked::kFullPipe, {"XDG_STATE_HOME=" + state_.string()});
  ASSERT_TRUE(cli.Started());
  terminal.LetGo();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, seconds(60), [&] { return imageEnd_; })) << cli.Err();
  }
  original->Unplug();
  ASSERT_TRUE(newcomer->Plug()) << newcomer->LastError();
  ASSERT_TRUE(AwaitFailureKept(milliseconds(20000))) << "the update never ended";
  if (station) {
    // The newcomer is a controller of its own to the station: updated once it is noticed.
    ASSERT_TRUE(newcomer->WaitForSessionsEnded(1, milliseconds(60000)));
    cli.Signal(SIGINT);
  }
  // The output flows again: what the program waited to tell comes, and it ends.
  terminal.Resume();
  std::vector<std::string> lines;
  while (auto line = cli.ReadLine(milliseconds(30000))) lines.push_back(*line);
  const auto status = cli.Wait(milliseconds(30000));
  ASSERT_TRUE(status.has_value()) << cli.Err();
  EXPECT_EQ(*status, 1) << cli.Err();
  ASSERT_FALSE(lines.empty());
  const std::string failed = c.args[0] == "update" && c.args.size() == 1
                                 ? "Update failed: the controller was unplugged"
                                 : "FAIL  " + newcomer->SocketPath();
  EXPECT_EQ(lines[0].rfind(failed, 0), 0u) << lines[0];
  for (const std::string& line : lines) EXPECT_EQ(line.find("PASS  " + newcomer->SocketPath() + " (serial pad0)  0"), std::string::npos);
  const emu::ControllerStats s = newcomer->Stats();
  if (station) {
    EXPECT_TRUE(s.update_complete);
    EXPECT_EQ(s.closing_packets, 1u);  // its own update's, and only that
    // One controller by its serial, the swapped-in one updated last.
    EXPECT_EQ(lines.back(), "Station stopped: 1 controller(s): 1 updated, 0 failed (2 updates: 1 passed, 1 failed)");
  } else {
    EXPECT_EQ(s.sessions, 0u);
    EXPECT_EQ(s.closing_packets, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliStuckOutput,
    ::testing::Values(StuckCase{"update, paused terminal", {"update"}, Blocked::kPausedTerminal},
                      StuckCase{"update, full pipe", {"update"}, Blocked::kFullPipe},
                      StuckCase{"update --all, paused terminal", {"update", "--all"}, Blocked::kPausedTerminal},
                      StuckCase{"update --all, full pipe", {"update", "--all"}, Blocked::kFullPipe},
                      StuckCase{"station, paused terminal", {"station"}, Blocked::kPausedTerminal},
                      StuckCase{"station, full pipe", {"station"}, Blocked::kFullPipe}),
    [](const ::testing::TestParamInfo<StuckCase>& info) {
      std::string name = info.param.args[0] == "station" ? "Station" : info.param.args.size() > 1 ? "UpdateAll" : "Update";
      return name + (info.param.blocked == Blocked::kPausedTerminal ? "PausedTerminal" : "FullPipe");
    });

}  // namespace
}  // namespace veltisp
