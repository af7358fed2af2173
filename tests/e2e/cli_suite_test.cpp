// veltisp-cli and veltisp-emu as processes, the same tests on Linux and on Windows (under Wine
// here): the emulator serves a virtual controller in a folder (Unix sockets, named pipes), the
// tool lists and updates it, and the emulator's flash dump is compared with the image read from
// the .lod by this test on its own; simulated updates and how they fail; a failure played back
// from its capture; paths outside ASCII. The programs are started without a shell, from argument
// vectors, so what differs between the systems is only where the files are.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "btflash/flash_programmer.h"
#include "tests/e2e/lod_bytes.h"
#include "tests/support/process.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::ReadText;
using testing::Ran;
using testing::U8;

#ifdef _WIN32
// The build's paths are Unix paths, which Wine shows on drive Z:.
const std::string kCliProgram = testing::WindowsPath(VELTISP_CLI);
const std::string kEmuProgram = testing::WindowsPath(VELTISP_EMU);
const std::string kLodFile = testing::WindowsPath(VELTISP_BUNDLED_LOD_FILE);
const std::string kSeparator = "\\";
// The state folder (the kept captures) is %LOCALAPPDATA%\veltisp.
const std::string kStateVariable = "LOCALAPPDATA";
#else
const std::string kCliProgram = VELTISP_CLI;
const std::string kEmuProgram = VELTISP_EMU;
const std::string kLodFile = VELTISP_BUNDLED_LOD_FILE;
const std::string kSeparator = "/";
const std::string kStateVariable = "XDG_STATE_HOME";
#endif

class CliProcesses : public ::testing::Test {
 protected:
  CliProcesses() { fs::create_directories(dir_ / "usb"); }
  ~CliProcesses() override { emu_.reset(); }

  // veltisp-cli with `args`, its state folder in the scratch folder. Its waits (read time-outs,
  // the final pause) run ten times faster: every controller here is emulated, and nothing these
  // tests check hangs on real time.
  Ran Run(const std::vector<std::string>& args) {
    return testing::RunProgram(kCliProgram, args, dir_.path(),
                               {"VELTISP_TEST_TIME_SCALE=10", kStateVariable + "=" + In("state")});
  }

  // A file or folder in the scratch folder, as the programs are given it.
  std::string In(const std::string& name) const { return (dir_ / name).string(); }
  std::string Usb() const { return In("usb"); }
  fs::path Kept() const { return dir_ / "state" / "veltisp" / "captures"; }
  std::string EmuLog() const { return ReadText(dir_ / "emu.log"); }

  // Serves one controller, pad0, in `usb` (UTF-8; usb/ by default) with `extra` options, and waits
  // for it to appear there. It saves its flash in flash.bin after each connection.
  void StartEmulator(std::vector<std::string> extra = {}, std::string usb = {}) {
    if (usb.empty()) usb = Usb();
    std::vector<std::string> args{"--dir", usb, "--name", "pad0", "--flash-out", In("flash.bin")};
    args.insert(args.end(), extra.begin(), extra.end());
    emu_ = std::make_unique<testing::Process>(kEmuProgram, args, dir_ / "emu.out", dir_ / "emu.log");
    ASSERT_TRUE(emu_->started());
    // Nothing to block on until the socket or pipe is there; an emulator that gave up ends the wait.
    const fs::path file = U8(usb) / "1d79-1234-pad0";
    for (int i = 0; i < 1000 && !fs::exists(file) && emu_->Wait(10) == -1; ++i) {
    }
    ASSERT_TRUE(fs::exists(file)) << EmuLog();
  }

  // Short: a socket's path holds at most 107 bytes.
  testing::ShortScratchDir dir_;
  std::unique_ptr<testing::Process> emu_;
};

// Where there is no controller the list is empty, and a person is told so.
TEST_F(CliProcesses, ListsNoControllerWhereThereIsNone) {
  const std::vector<std::vector<std::string>> places = {
      {"--virtual", Usb()},
#ifdef _WIN32
      // Wine's HID stack shows a mouse and a keyboard of its own; neither is a controller.
      {},
#endif
  };
  for (const std::vector<std::string>& place : places) {
    SCOPED_TRACE(place.empty() ? "the system's devices" : place.back());
    std::vector<std::string> json = {"list", "--json"}, text = {"list"};
    json.insert(json.end(), place.begin(), place.end());
    text.insert(text.end(), place.begin(), place.end());
    const Ran r = Run(json);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
    const Ran told = Run(text);
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.out.find("No controller found."), std::string::npos) << told.out;
  }
}

TEST_F(CliProcesses, UpdateOverTheEmulatorLeavesTheImageInFlash) {
  // --once: the emulator ends with the session, after it saved the flash.
  StartEmulator({"--once"});
  const Ran list = Run({"list", "--json", "--virtual", Usb()});
  ASSERT_EQ(list.status, 0) << list.err;
  const Json found = list.json();
  ASSERT_EQ(found.items.size(), 1u) << list.out;
  EXPECT_EQ(found.items[0]["path"].text, Usb() + kSeparator + "1d79-1234-pad0");

  const Ran r = Run({"update", "--json", "--virtual", Usb(), "--capture", In("capture.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json j = r.json();
  ASSERT_EQ(j.kind, Json::kObject) << r.out;
  EXPECT_EQ(j["result"].text, "success");
  EXPECT_EQ(j["code"].number, 0u);
  EXPECT_EQ(j["error"].kind, Json::kNull);
  EXPECT_EQ(j["chip_id"].text, "0x58560000");
  ASSERT_EQ(emu_->Wait(20000), 0) << EmuLog();
  const std::string log = EmuLog();
  EXPECT_NE(log.find("image-end, 0 frames rejected, complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("no closing packet"), std::string::npos) << log;

  const std::string flash = testing::ReadFile(dir_ / "flash.bin");
  ASSERT_EQ(flash.size(), 1u << 20);
  const auto bytes = testing::LodImageBytes(kLodFile);
  ASSERT_EQ(bytes.size(), 32u * 4096u * 4u);
  size_t wrong = 0;
  for (const auto& [offset, byte] : bytes)
    if (static_cast<uint8_t>(flash[offset]) != byte) ++wrong;
  EXPECT_EQ(wrong, 0u);

  // The capture: one line per report, the identification read first, the closing packet last.
  std::istringstream lines(ReadText(dir_ / "capture.txt"));
  std::string first, line, last;
  std::getline(lines, first);
  std::string expectedFirst = "> 00 30 FF 0B AD 00 07 FF 02 00 60 A2 A1 03 9D";
  for (int i = 15; i < 64; ++i) expectedFirst += " 00";
  EXPECT_EQ(first, expectedFirst);
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, 2), "< ");
  EXPECT_EQ(line.size(), 2u + 64u * 3u - 1u);
  while (std::getline(lines, line)) last = line;
  EXPECT_EQ(last.substr(0, 29), "> 00 AB 00 00 00 01 00 00 00 ");
}

// With --json every outcome is one document: an update that fails says why (status 1), a command
// that cannot start says what stops it (status 2).
TEST_F(CliProcesses, SimulatedUpdatesAndTheirFailures) {
  const Ran ok = Run({"update", "--simulate", "--json"});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.json()["result"].text, "success");

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* words;  // in the reason (status 1) or the error (status 2)
    // Status 1: the failure's name, and a null code; null: programming failed, and the code is
    // the programmer's negative result, the name its own.
    const char* error;
  } cases[] = {
      {{"update", "--simulate", "--json", "--chip-id", "0x88070000"}, 1, "0x88070000", "chip_family"},
      {{"update", "--simulate", "--json", "--fault", "corrupt-input=1"}, 1, "checksum", "chip_id_failed"},
      {{"update", "--simulate", "--json", "--fault", "unplug-after=400"}, 1, "block", nullptr},
      {{"update", "--json", "--virtual", In("nowhere")}, 2, "no directory", nullptr},
      {{"info", "--json", "--virtual", Usb()}, 2, "no controller found", nullptr},
      {{"update", "--json", "--virtual", Usb()}, 2, "no controller found", nullptr},
      {{"update", "--json", "--frobnicate"}, 2, "unknown option", nullptr},
      {{"inspect", "--json"}, 2, "no FILE", nullptr},
      {{"list", "--json", "--simulate", "--fault", "drop-output= 5"}, 2, "bad fault", nullptr},
      {{"list", "--json", "--simulate", "--fault", "drop-output=+5"}, 2, "bad fault", nullptr},
      {{"update", "--json", "--simulate", "--chip-id", " 0x88080000"}, 2, "--chip-id", nullptr},
  };
  for (const Case& c : cases) {
    std::string named;
    for (const std::string& a : c.args) named += " " + a;
    SCOPED_TRACE(named);
    const Ran r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const Json j = r.json();
    ASSERT_EQ(j.kind, Json::kObject) << r.out;
    if (c.status == 2) {
      EXPECT_NE(j["error"].text.find(c.words), std::string::npos) << r.out;
      EXPECT_EQ(j["exit_status"].number, 2u) << r.out;
      continue;
    }
    EXPECT_EQ(j["result"].text, "failure") << r.out;
    EXPECT_NE(j["reason"].text.find(c.words), std::string::npos) << r.out;
    if (c.error) {
      EXPECT_EQ(j["code"].kind, Json::kNull) << r.out;
      EXPECT_EQ(j["error"].text, c.error) << r.out;
    } else {
      const int64_t code = j["code"].integer;
      EXPECT_LT(code, 0) << r.out;
      EXPECT_EQ(j["error"].text, btflash::ProgramResultName(static_cast<int>(code)));
      EXPECT_NE(j["error"].text, "unknown");
    }
  }
  // bad-check=1 reads as the emulator reads it.
  EXPECT_EQ(Run({"list", "--json", "--simulate", "--fault", "bad-check=1"}).status, 0);
}

// A person's failure reproduced from their capture: the update fails on the simulated controller
// with a fault, and the emulator playing back its capture, the one --capture wrote and the one
// kept in the state folder without being asked for, makes the tool fail the same way. A silence,
// a corrupted reply and failing checks come back to the byte, so the reason is the same; an unplug
// comes back as an unplug at the same report, but the socket or pipe takes the tool's next writes
// before the emulator has closed it (the in-process controller refuses the very next one), so the
// step it ends in may be a later one. Each case is a test of its own, so that they run side by
// side: a dropped report costs two read time-outs. veltisp-cli report then carries the kept one.
struct ReplayCase {
  const char* name;
  const char* fault;  // null: a successful update
  bool sameReason;
};
class CliReplays : public CliProcesses, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(CliReplays, AFailureFromItsCapture) {
  const ReplayCase& c = GetParam();
  std::vector<std::string> args = {"update", "--simulate", "--json", "--capture", In("capture.txt")};
  if (c.fault) args.insert(args.end(), {"--fault", c.fault});
  const Ran first = Run(args);
  ASSERT_EQ(first.status, c.fault ? 1 : 0) << first.out << first.err;
  const std::string kept = first.json()["kept_capture"].text;
  const std::string keptFolder = (Kept() / "update-").string();
  ASSERT_EQ(kept.substr(0, keptFolder.size()), keptFolder) << first.out;
#ifndef _WIN32
  // The same reports as --capture wrote, compressed, with comments on when it started and how it
  // ended.
  const Ran unpacked = testing::RunShell("gzip -dc '" + kept + "' | grep -v '^#'", dir_.path());
  EXPECT_TRUE(unpacked.out == testing::ReadFile(dir_ / "capture.txt")) << "the kept capture differs from capture.txt";
#endif

  for (const std::string& played : {In("capture.txt"), kept}) {
    SCOPED_TRACE(played);
    StartEmulator({"--replay", played});
    const Ran again = Run({"update", "--json", "--no-capture", "--virtual", Usb()});
    EXPECT_EQ(again.status, first.status) << again.out << again.err;
    EXPECT_EQ(again.json()["kept_capture"].kind, Json::kNull) << again.out;
    for (const char* field : {"result", "category"})
      EXPECT_EQ(again.json()[field].text, first.json()[field].text) << field;
    if (c.sameReason) {
      EXPECT_EQ(again.json()["reason"].text, first.json()["reason"].text);
      EXPECT_EQ(again.json()["error"].text, first.json()["error"].text);
      EXPECT_EQ(again.json()["code"].integer, first.json()["code"].integer);
    }
    EXPECT_EQ(emu_->Wait(20000), 0) << EmuLog();
    EXPECT_NE(EmuLog().find("the whole recording was played"), std::string::npos) << EmuLog();
    emu_.reset();
  }

  const std::string archive = In("report.tar.gz");
  const Ran report = Run({"report", archive});
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string keptName = kept.substr(kept.find_last_of(kSeparator) + 1);
  for (const std::string& entry : {std::string("facts.txt"), "captures/" + keptName})
    EXPECT_NE(report.out.find("  " + entry + " "), std::string::npos) << entry << " in " << report.out;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "report.tar.gz"));
}

const ReplayCase kReplayCases[] = {{"DroppedReport", "drop-output=3000", true},
                                   {"CorruptedReply", "corrupt-input=120", true},
                                   {"FailedChecks", "bad-check", true},
                                   {"Success", nullptr, true},
                                   {"Unplug", "unplug-after=400", false}};
INSTANTIATE_TEST_SUITE_P(Faults, CliReplays, ::testing::ValuesIn(kReplayCases),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) {
                           return std::string(info.param.name);
                         });

// Arguments, file names and output are UTF-8 on both systems (on Windows the programs' code page
// is UTF-8).
TEST_F(CliProcesses, PathsOutsideAsciiComeBackAsTheyAre) {
  const std::string usb = Usb() + kSeparator + "d\xc3\xa9";  // "dé" in UTF-8
  fs::create_directories(U8(usb));
  StartEmulator({}, usb);
  const Ran list = Run({"list", "--json", "--virtual", usb});
  ASSERT_EQ(list.status, 0) << list.err;
  const Json found = list.json();
  ASSERT_EQ(found.items.size(), 1u) << list.out;
  const std::string path = found.items[0]["path"].text;
  EXPECT_EQ(path, usb + kSeparator + "1d79-1234-pad0");
  // The emulator calls a session that only read the identification word not complete.
  ASSERT_EQ(Run({"info", "--virtual", usb}).status, 0);
  ASSERT_TRUE(testing::AwaitText(dir_ / "emu.log", "session 1:"));
  EXPECT_NE(EmuLog().find("session 1: 0 block-start, 0 program, 0 block-end (0 passed, 0 failed), 0 image-end, 0 "
                          "frames rejected, not complete"),
            std::string::npos)
      << EmuLog();
  const Ran update = Run({"update", "--json", "--virtual", usb, "--device", path});
  EXPECT_EQ(update.status, 0) << update.out << update.err;
  ASSERT_TRUE(testing::AwaitText(dir_ / "emu.log", "session 2:"));
  EXPECT_NE(EmuLog().find("image-end, 0 frames rejected, complete"), std::string::npos) << EmuLog();

  const std::string missing = usb + kSeparator + "n\xc3\xb6";
  const Ran none = Run({"list", "--json", "--virtual", missing});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.json()["error"].text.find(missing), std::string::npos) << none.out;
}

}  // namespace
}  // namespace veltisp
