// veltisp-cli run as a process while it works: stopped by signals mid-update, and its output read
// through a pipe as it comes. The controllers are emulated in this test's process and served in a
// directory (--virtual), so the test sees what each one received, its closing packet above all;
// a latency per report makes a controller slow enough to be caught mid-update.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/virtual_controller.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::Json;
using testing::ReadFile;

// veltisp-cli started in the background: stdout is a pipe the test reads while it runs, stderr a
// file.
class RunningCli {
 public:
  RunningCli(const std::vector<std::string>& args, const fs::path& errFile) : errFile_(errFile) {
    std::vector<std::string> all = {VELTISP_CLI};
    all.insert(all.end(), args.begin(), args.end());
    // Everything the child needs is made before fork: between fork and exec only
    // async-signal-safe calls, since the emulators' threads run in this process.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err);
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

  // The next line on stdout, without its newline; nothing when stdout ends or `limit` passes.
  std::optional<std::string> ReadLine(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
      const size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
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
  const std::string interrupted = "s: the update was interrupted - run it again to finish it";
  ASSERT_GE(slow->size(), interrupted.size()) << *slow;
  EXPECT_EQ(slow->substr(slow->size() - interrupted.size()), interrupted) << *slow;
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

}  // namespace
}  // namespace veltisp
