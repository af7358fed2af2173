// veltisp-cli through a shell, on Linux only: what the tests the Windows build runs too
// (cli_suite_test.cpp) leave out. info, an interrupted update, a capture that cannot be written,
// a test build's refusal of the system's controllers, update --all and the station, a replay the
// tool departs from, and what veltisp-cli report puts in its archive. Controllers are simulated or
// served by veltisp-emu in a directory.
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

#include "firmware/embedded_image.h"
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
  // Waits up to 10 s for an emulator that ends on its own (--replay) and answers its exit status
  // (-1 when it did not end).
  int AwaitEmulatorExit() { return emu_->Wait(10000); }
  void StopEmulator() {
    if (emu_) emu_->Stop();
  }

  // The program's waits (read time-outs, the final pause) run ten times faster: every controller
  // here is emulated, and what these tests check does not hang on real time.
  Ran Cli(const std::string& args) {
    return testing::RunShell(std::string("VELTISP_TEST_TIME_SCALE=10 '") + VELTISP_CLI + "' " + args, dir_.path());
  }
  // With the state folder (the kept captures, the log) in dir_/state.
  Ran CliKeeping(const std::string& args) {
    return testing::RunShell("VELTISP_TEST_TIME_SCALE=10 XDG_STATE_HOME='" + (dir_ / "state").string() + "' '" +
                                 VELTISP_CLI + "' " + args,
                             dir_.path());
  }
  fs::path Kept() const { return dir_ / "state" / "veltisp" / "captures"; }

  std::string Usb() const { return "--virtual '" + (dir_ / "usb").string() + "'"; }

  ScratchDir dir_{"veltisp-e2e"};
  std::unique_ptr<testing::Process> emu_;
};

TEST_F(CliUpdate, InfoReadsTheChipAndNoControllerIsExitTwo) {
  StartEmulator({"--chip-id", "0x08090001"});
  Ran r = Cli("info --json " + Usb());
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = r.json();
  EXPECT_EQ(j["chip_id"].number, 0x08090001u);
  EXPECT_EQ(j["chip_number"].number, 0x0809u);
  EXPECT_TRUE(j["supported"].boolean);
  StopEmulator();

  fs::remove_all(dir_ / "usb");
  fs::create_directories(dir_ / "usb");
  Ran none = Cli("update " + Usb());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no controller"), std::string::npos) << none.err;
  Ran bad = Cli("update --fault drop-output=1");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--simulate"), std::string::npos) << bad.err;
}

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
    // Well into the image: a data report of the first block's second chunk has gone out.
    ASSERT_TRUE(AwaitText(capture, "> 00 20 80")) << ReadFile(dir_ / "cli.err");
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
  EXPECT_NE(r.err.find("the capture file " + capture + " is incomplete: File too large"), std::string::npos)
      << r.err;
}

// The system's HID devices may be real controllers: a build carrying test data refuses them before
// it opens anything, in every command that writes, and says why and how to get through.
TEST_F(CliUpdate, ATestBuildRefusesTheSystemsControllersUnlessAllowed) {
  const bool testBuild = firmware::EmbeddedImageIsPlaceholder();
  struct Case {
    const char* args;
    bool refusedInATestBuild;
  } cases[] = {
      {"update --json", true},
      {"update --all --json", true},
      {"station --json", true},
      // Allowed, it goes on to look for a controller, and there is none here.
      {"update --json --allow-test-firmware", false},
  };
  for (const Case& c : cases) {
    // A product build would go on watching for controllers in the station: nothing to ask there.
    if (!testBuild && std::string(c.args).rfind("station", 0) == 0) continue;
    Ran run = testing::RunShell(std::string("env -u VELTISP_VIRTUAL_DIR '") + VELTISP_CLI + "' " + c.args,
                                dir_.path());
    EXPECT_EQ(run.status, 2) << c.args;
    const Json j = run.json();
    ASSERT_EQ(j.kind, Json::kObject) << c.args << ": " << run.out;
    const bool refused = testBuild && c.refusedInATestBuild;
    EXPECT_EQ(refused, j["error"].text.find("refused: this build carries test firmware") != std::string::npos)
        << c.args << ": " << run.out;
    if (refused) {
      EXPECT_NE(j["error"].text.find("--allow-test-firmware"), std::string::npos);
    } else {
      EXPECT_NE(j["error"].text.find("no controller"), std::string::npos) << c.args << ": " << run.out;
    }
  }
}

}  // namespace
}  // namespace veltisp

namespace veltisp {
namespace {

// update --all and station as a script runs them, on simulated controllers.
TEST_F(CliUpdate, UpdateAllAndStationPrintOneResultPerController) {
  Ran all = Cli("update --all --simulate=3 --json");
  ASSERT_EQ(all.status, 0) << all.err;
  const Json results = all.json();
  ASSERT_EQ(results.items.size(), 3u) << all.out;
  for (size_t i = 0; i < 3; ++i) {
    const Json& r = results.items[i];
    EXPECT_EQ(r["result"].text, "success") << all.out;
    EXPECT_EQ(r["serial"].text, "sim" + std::to_string(i + 1));
    EXPECT_NE(r["path"].text.find("1d79-1234-sim" + std::to_string(i + 1)), std::string::npos);
    EXPECT_GT(r["seconds"].real, 0.0);
  }

  struct Refusal {
    std::string args;
    const char* words;
  } refusals[] = {
      {"update --all --json " + Usb(), "no controller found"},
      {"update --all --device /dev/hidraw0 --simulate", "cannot be combined"},
      {"update --all --capture c.txt --simulate", "not with --all"},
  };
  for (const Refusal& r : refusals) {
    Ran ran = Cli(r.args);
    EXPECT_EQ(ran.status, 2) << r.args;
    EXPECT_NE(ran.err.find(r.words), std::string::npos) << r.args << ": " << ran.err;
  }

  // The station updates both, then Ctrl+C ends it with a summary.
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
  EXPECT_EQ(printed[2], "{\"stopped\":true,\"done\":2,\"failed\":0}");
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

// A tool that writes one byte differently from the recorded one is caught at that report: the
// capture of a successful update with one byte of its 50th written report changed stands for it.
TEST_F(CliUpdate, AReplayStopsWhereTheToolDiffers) {
  const fs::path capture = dir_ / "capture.txt";
  ASSERT_EQ(Cli("update --simulate --capture '" + capture.string() + "'").status, 0);
  std::istringstream in(ReadFile(capture));
  std::ostringstream edited;
  std::string line, original, changed;
  int written = 0, number = 0, changedLine = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line[0] == '>' && ++written == 50) {
      original = line;
      line[6] = line[6] == '0' ? '1' : '0';  // byte 1, the channel ("30" becomes "31")
      changed = line;
      changedLine = number;
    }
    edited << line << "\n";
  }
  { std::ofstream(capture) << edited.str(); }
  StartEmulator({"--replay", capture.string()});
  Ran r = Cli("update --json " + Usb());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(AwaitEmulatorExit(), 1);
  const std::string log = ReadFile(dir_ / "emu.log");
  EXPECT_NE(log.find("replay stopped: report 50 the tool wrote differs from the recording (line " +
                     std::to_string(changedLine) + ") from byte 1: expected" + changed.substr(1) +
                     ", received" + original.substr(1)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("49 reports the tool wrote matched the recording"), std::string::npos) << log;
}

// veltisp-cli report: the window's log, the kept captures and the facts gathered now, and nothing
// else of the state folder, nor anything from outside it.
TEST_F(CliUpdate, AReportHoldsTheLogTheCapturesAndTheFactsOnly) {
  ASSERT_EQ(CliKeeping("update --simulate --capture '" + (dir_ / "elsewhere.txt").string() + "'").status, 0);
  Ran failed = CliKeeping("update --simulate --fault corrupt-input=120");
  ASSERT_EQ(failed.status, 1);
  // A person is told where the failed update's reports are.
  EXPECT_NE(failed.err.find("the update's reports are kept in " + Kept().string() + "/update-"), std::string::npos)
      << failed.err;
  const fs::path state = dir_ / "state" / "veltisp";
  { std::ofstream(state / "veltisp.log") << "10:00:00 the window's log\n"; }
  { std::ofstream(state / "notes.txt") << "private notes"; }
  { std::ofstream(dir_ / "secret.txt") << "a secret"; }
  fs::create_symlink(dir_ / "secret.txt", state / "veltisp.log.1");
  fs::create_symlink(dir_ / "secret.txt", Kept() / "update-20000101-000000-000-1-1.cap.gz");
  std::vector<std::string> captures;
  for (const auto& entry : fs::directory_iterator(Kept()))
    if (!entry.is_symlink() && entry.is_regular_file()) captures.push_back(entry.path().filename().string());
  std::sort(captures.begin(), captures.end());
  ASSERT_EQ(captures.size(), 2u);

  StartEmulator();
  const std::string archive = (dir_ / "report.tar.gz").string();
  Ran report = CliKeeping("report '" + archive + "' " + Usb());
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string in = "cd '" + dir_.path().string() + "' && ";
  Ran listed = testing::RunShell(in + "tar -tzf report.tar.gz | sed 's|^[^/]*/||' | sort", dir_.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "captures/" + captures[0] + "\ncaptures/" + captures[1] + "\nfacts.txt\nveltisp.log\n");
  ASSERT_EQ(testing::RunShell(in + "mkdir x && tar -xzf report.tar.gz -C x --strip-components=1", dir_.path()).status, 0);
  for (const std::string& name : captures)
    EXPECT_TRUE(ReadFile(dir_ / "x" / "captures" / name) == ReadFile(Kept() / name)) << name;
  EXPECT_EQ(ReadFile(dir_ / "x" / "veltisp.log"), "10:00:00 the window's log\n");
  const std::string facts = ReadFile(dir_ / "x" / "facts.txt");
  for (const std::string& fact :
       {std::string("program: veltisp-cli " VELTISP_VERSION "\n"), std::string("\nfirmware: "),
        std::string("\nsystem: Linux "), "\ncontrollers:\n  " + (dir_ / "usb" / "1d79-1234-pad0").string() + "  1d79:1234",
        std::string("\nudev rule: "), std::string("\ngroup plugdev: "), std::string("\ncaptures kept: 2\n")})
    EXPECT_NE(facts.find(fact), std::string::npos) << fact << " in\n" << facts;
  Ran everything = testing::RunShell(
      in + "gzip -dc report.tar.gz | grep -a -c -e 'a secret' -e 'private notes' -e elsewhere", dir_.path());
  EXPECT_EQ(everything.out, "0\n");
  // What it holds is said, with where it is.
  EXPECT_NE(report.out.find("Wrote " + archive + " ("), std::string::npos) << report.out;
  for (const std::string& name : {std::string("facts.txt"), std::string("veltisp.log"), "captures/" + captures[0]})
    EXPECT_NE(report.out.find("  " + name + " "), std::string::npos) << name << " in " << report.out;

  // An existing file is never replaced.
  Ran again = CliKeeping("report '" + archive + "'");
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find(archive + " exists already"), std::string::npos) << again.err;
  // --no-capture keeps none.
  ASSERT_EQ(CliKeeping("update --simulate --no-capture").status, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(Kept()), fs::directory_iterator()), 3);
  // A state folder that cannot be made is said, and the update goes on.
  { std::ofstream(dir_ / "blocked") << "a file"; }
  Ran blocked = testing::RunShell(
      "XDG_STATE_HOME='" + (dir_ / "blocked").string() + "' '" + VELTISP_CLI + "' update --simulate", dir_.path());
  EXPECT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_NE(blocked.err.find("veltisp-cli: the update's capture is not kept: cannot make the capture folder " +
                             (dir_ / "blocked" / "veltisp").string()),
            std::string::npos)
      << blocked.err;
}

}  // namespace
}  // namespace veltisp
