// veltisp-cli as a process, on Linux only, for what only a process shows: an update interrupted
// by a signal, a capture cut short by the process's file size limit, and the station ended with
// Ctrl+C. The commands' other behaviour is tested in-process (cli_commands_test.cpp), and what the
// Windows build runs too in cli_suite_test.cpp. Controllers are simulated or served by veltisp-emu
// in a directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using testing::AwaitText;
using testing::Json;
using testing::ReadFile;
using testing::Ran;
using testing::ScratchDir;

class CliUpdate : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "usb"); }
  void TearDown() override { StopEmulator(); }

  // Starts veltisp-emu on `usb` (dir_/usb by default) and waits for its socket to appear.
  void StartEmulator(std::vector<std::string> extra = {}, fs::path usb = {}) {
    if (usb.empty()) usb = dir_ / "usb";
    std::vector<std::string> args = {"--dir", usb.string(), "--name", "pad0", "--flash-out",
                                     (dir_ / "flash.bin").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    emu_ = std::make_unique<testing::Process>(VELTISP_EMU, args, dir_ / "emu.out", dir_ / "emu.log");
    ASSERT_TRUE(emu_->started());
    // Nothing to block on until the socket is there; an emulator that gave up ends the wait.
    for (int i = 0; i < 500 && !fs::exists(usb / "1d79-1234-pad0") && emu_->Wait(10) == -1; ++i) {
    }
    ASSERT_TRUE(fs::exists(usb / "1d79-1234-pad0")) << ReadFile(dir_ / "emu.log");
  }
  void StopEmulator() {
    if (emu_) emu_->Stop();
  }

  std::string Usb() const { return "--virtual '" + (dir_ / "usb").string() + "'"; }

  ScratchDir dir_{"veltisp-e2e"};
  std::unique_ptr<testing::Process> emu_;
};

TEST_F(CliUpdate, AnInterruptedUpdateLetsGoOfTheControllerAndSaysSo) {
  struct Case {
    int signal;
    bool simulate;
    int status;
  } cases[] = {{SIGINT, false, 130}, {SIGTERM, true, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    fs::remove(dir_ / "emu.log");
    if (!c.simulate) StartEmulator();
    // A short temporary folder: socket paths are limited to 107 bytes.
    const testing::ShortScratchDir tmp;
    const fs::path capture = dir_ / "capture.txt";
    fs::remove(capture);
    const std::string device = c.simulate ? "--simulate" : Usb();
    const pid_t cli = fork();
    ASSERT_GE(cli, 0);
    if (cli == 0) {
      setenv("TMPDIR", tmp.path().c_str(), 1);
      std::freopen((dir_ / "cli.out").c_str(), "w", stdout);
      std::freopen((dir_ / "cli.err").c_str(), "w", stderr);
      const std::string command = std::string("exec '") + VELTISP_CLI + "' update --json " +
                                  device + " --capture '" + capture.string() + "'";
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Well into the image: a data report of the first block's second chunk has gone out. The
    // capture is written under a name of its own beside its file until it is complete.
    const fs::path partial = capture.string() + "." + std::to_string(cli) + "-0.part";
    ASSERT_TRUE(AwaitText(partial, "> 00 20 80")) << ReadFile(dir_ / "cli.err");
    EXPECT_FALSE(fs::exists(capture));
    kill(cli, c.signal);
    int raw = 0;
    waitpid(cli, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    const Json j = testing::JsonReader(ReadFile(dir_ / "cli.out")).ReadDocument();
    EXPECT_EQ(j["result"].text, "failure") << ReadFile(dir_ / "cli.out");
    EXPECT_EQ(j["reason"].text, "interrupted");
    EXPECT_EQ(j["error"].text, "interrupted");
    EXPECT_EQ(j["code"].kind, Json::kNull);
    // The closing packet went out last, and the simulated controller's directory is gone.
    std::istringstream lines(ReadFile(capture));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    EXPECT_EQ(last.substr(0, 17), "> 00 AB 00 00 00 ") << last;
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    if (!c.simulate) {
      ASSERT_TRUE(AwaitText(dir_ / "emu.log", "session 1:"));
      const std::string log = ReadFile(dir_ / "emu.log");
      EXPECT_EQ(log.find("no closing packet"), std::string::npos) << log;
      EXPECT_NE(log.find("not complete"), std::string::npos) << log;
      StopEmulator();
    }
  }
}

TEST_F(CliUpdate, ACaptureThatCannotBeWrittenIsReportedAndTheUpdateGoesOn) {
  // A file size limit stands in for a full disk (a capture must be a regular file): writes past
  // it fail with EFBIG, SIGXFSZ being ignored as the shell's trap leaves it across exec.
  const std::string capture = (dir_ / "capture.txt").string();
  Ran r = testing::RunShell("ulimit -f 8; trap '' XFSZ; exec '" + std::string(VELTISP_CLI) +
                                "' update --simulate --json --capture '" + capture + "'",
                            dir_.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["result"].text, "success");
  EXPECT_EQ(r.json()["capture_error"].text, "File too large") << r.out;
  EXPECT_NE(r.err.find("the capture file " + capture + " is not written (a file there is left as it was): File too large"),
            std::string::npos)
      << r.err;
  // Nothing half-written is left, under its name or beside it.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("capture.txt", 0), std::string::npos) << entry.path();
}

// The station as a script runs it, on simulated controllers: it updates both, then Ctrl+C ends it
// with a summary.
TEST_F(CliUpdate, AStationUpdatesEachControllerAndCtrlCEndsItWithASummary) {
  const std::string out = (dir_ / "station.out").string(), err = (dir_ / "station.err").string();
  Ran station = testing::RunShell(
      "'" + std::string(VELTISP_CLI) + "' station --simulate=2 --json > '" + out + "' 2> '" + err +
          "' & pid=$!; for i in $(seq 300); do [ \"$(grep -c result '" + out +
          "')\" -ge 2 ] && break; sleep 0.1; done; kill -INT $pid; wait $pid",
      dir_.path());
  EXPECT_EQ(station.status, 0) << station.err;
  std::istringstream lines(ReadFile(out));
  std::vector<std::string> printed;
  for (std::string line; std::getline(lines, line);) printed.push_back(line);
  ASSERT_EQ(printed.size(), 3u) << ReadFile(out);
  EXPECT_NE(printed[1].find("\"done\":2,\"failed\":0"), std::string::npos) << printed[1];
  EXPECT_EQ(printed[2],
            "{\"stopped\":true,\"done\":2,\"failed\":0,\"controllers\":2,\"controllers_updated\":2,"
            "\"controllers_failed\":0}");
  // A person sees each controller noticed, then its update start: a line each, naming it.
  const std::string told = ReadFile(err);
  for (const char* serial : {"sim1", "sim2"}) {
    const std::string label = std::string("1d79-1234-") + serial + " (serial " + serial + ")";
    const size_t seenThis = told.find(label + "\n");
    const size_t updatingThis = told.find(label + "\n", seenThis + 1);
    ASSERT_NE(seenThis, std::string::npos) << told;
    ASSERT_NE(updatingThis, std::string::npos) << told;
    EXPECT_EQ(told.rfind("veltisp-cli: controller plugged in: ", seenThis), told.rfind("\n", seenThis) + 1) << told;
    EXPECT_EQ(told.rfind("veltisp-cli: updating ", updatingThis), told.rfind("\n", updatingThis) + 1) << told;
  }
  EXPECT_NE(told.find("veltisp-cli: stopping"), std::string::npos) << told;
}

}  // namespace
}  // namespace veltisp
