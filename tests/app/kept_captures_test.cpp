// The captures every update leaves in the state folder: what a kept capture holds, byte for byte
// once uncompressed (by gzip itself, not by the reader the emulator uses), which files count as
// captures, and which go when the folder is pruned.
#include "app/session/kept_captures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/veltisp_dlg.h"
#include "tests/support/run.h"

namespace veltisp::app {
namespace {

namespace fs = std::filesystem;
using veltisp::testing::ReadFile;
using veltisp::testing::ScratchDir;

std::string Gunzip(const fs::path& file) {
  const veltisp::testing::Ran ran = veltisp::testing::RunShell("gzip -dc '" + file.string() + "'", file.parent_path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  return ran.out;
}

std::array<uint8_t, 64> ReportOf(std::initializer_list<uint8_t> start) {
  std::array<uint8_t, 64> report{};
  std::copy(start.begin(), start.end(), report.begin());
  return report;
}

// What the transport writes when the host lets go: 0xAB and the packet counter.
const std::array<uint8_t, 64> kClosingPacket = ReportOf({0x00, 0xAB, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00});
const std::array<uint8_t, 64> kWritten = ReportOf({0x00, 0x30, 0xFF, 0x0A, 0xAD});
const std::array<uint8_t, 64> kRead = ReportOf({0x00, 0x30, 0xFF, 0x0A, 0xAD, 0x00, 0x06, 0xFF, 0x03});

std::string Line(char direction, const std::array<uint8_t, 64>& report) {
  static const char* digits = "0123456789ABCDEF";
  std::string line(1, direction);
  for (uint8_t b : report) line += std::string(" ") + digits[b >> 4] + digits[b & 15];
  return line + "\n";
}

UpdateOutcome Failed(ErrorKind kind, const std::string& why) {
  UpdateOutcome outcome;
  outcome.Fail(UpdateStep::kStart, Status(kind, why));
  return outcome;
}

// The reports of one update, then how it ended: the file is the comment lines and the reports as
// --capture writes them, and "! gone" only where the controller was really pulled out.
TEST(KeptCaptures, AnUpdateIsKeptAsTheReportsAndHowItEnded) {
  struct Case {
    const char* name;
    bool closedBeforeEnd;  // the host let go (Ctrl+C, a closed window) and the link dropped
    std::optional<UpdateOutcome> outcome;
    bool closingAfter;  // the closing packet after the end: the controller was still there
    bool gone;
  };
  const Case cases[] = {
      {"pulled out", false, Failed(ErrorKind::kLinkLost, "read: the device is gone"), false, true},
      {"interrupted", true, Failed(ErrorKind::kLinkLost, "the link was closed"), false, false},
      {"link lost, then let go", false, Failed(ErrorKind::kLinkLost, "read: the device is gone"), true, false},
      {"silent", false, Failed(ErrorKind::kTimedOut, "read: no report within 2000 ms"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("kept");
    const fs::path folder = dir / "state" / "captures";
    UpdateRecorder recorder(folder.string());
    std::vector<std::string> tapped;
    recorder.SetTap([&](bool written, const uint8_t*, size_t) { tapped.push_back(written ? ">" : "<"); });
    recorder.Report(true, kWritten.data(), 64);  // before any update: not kept
    recorder.Started();
    recorder.Report(true, kWritten.data(), 64);
    recorder.Report(false, kRead.data(), 64);
    if (c.closedBeforeEnd) recorder.Report(true, kClosingPacket.data(), 64);
    recorder.Ended(*c.outcome);
    if (c.closingAfter) recorder.Report(true, kClosingPacket.data(), 64);
    recorder.Close();

    const std::vector<KeptCapture> kept = ListKeptCaptures(folder.string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].path, recorder.LastCapture());
    EXPECT_EQ(recorder.Problem(), "");
    const std::string text = Gunzip(kept[0].path);
    std::string expected = "# veltisp " VELTISP_VERSION ", an update started at ";
    ASSERT_EQ(text.compare(0, expected.size(), expected), 0) << text;
    const size_t firstReport = text.find('\n') + 1;
    expected = Line('>', kWritten) + Line('<', kRead) + (c.closedBeforeEnd ? Line('>', kClosingPacket) : "") +
               "# the update failed (" + WordsOf(CategoryOf(*c.outcome)).name + "): " + c.outcome->reason + "\n" +
               (c.closingAfter ? Line('>', kClosingPacket) : "") + (c.gone ? "! gone\n" : "");
    EXPECT_EQ(text.substr(firstReport), expected);
    // The tap heard everything, the report before the update too.
    EXPECT_EQ(tapped.size(), 3u + (c.closedBeforeEnd || c.closingAfter ? 1u : 0u));
    // Private to the user.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// Each update its own file; a success says PASS; names sort by when the update started.
TEST(KeptCaptures, EachUpdateHasItsOwnFileNewestFirst) {
  ScratchDir dir("kept");
  const std::string folder = (dir / "captures").string();
  UpdateRecorder recorder(folder);
  UpdateOutcome passed;
  passed.success = true;
  for (int i = 0; i < 3; ++i) {
    recorder.Started();
    recorder.Report(true, kWritten.data(), 64);
    recorder.Ended(passed);
  }
  const std::string newest = recorder.LastCapture();
  recorder.Close();
  const std::vector<KeptCapture> kept = ListKeptCaptures(folder);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].path, newest);
  EXPECT_GT(kept[0].name, kept[1].name);
  EXPECT_GT(kept[1].name, kept[2].name);
  EXPECT_NE(Gunzip(kept[2].path).find(Line('>', kWritten) + "# the update ended: PASS\n"), std::string::npos);
}

// The capture a technician asks for is a failed controller's, maybe many updates later: it stays
// while ten and more passed updates come and go, and so does one whose end the program never saw.
TEST(KeptCaptures, AFailedUpdatesCaptureOutlivesManyPassedOnes) {
  ScratchDir dir("kept");
  const std::string folder = (dir / "captures").string();
  UpdateRecorder recorder(folder);
  recorder.Started();
  recorder.Report(true, kWritten.data(), 64);
  recorder.Ended(Failed(ErrorKind::kTimedOut, "read: no report within 2000 ms"));
  const std::string failed = recorder.LastCapture();
  UpdateOutcome passed;
  passed.success = true;
  for (size_t i = 0; i < kCapturesKept + 5; ++i) {
    recorder.Started();
    recorder.Report(true, kWritten.data(), 64);
    recorder.Ended(passed);
  }
  recorder.Started();  // never ends: the program is closed mid-update
  recorder.Report(true, kWritten.data(), 64);
  const std::string unfinished = recorder.LastCapture();
  recorder.Close();

  size_t passedLeft = 0;
  std::vector<std::string> failedLeft;
  for (const KeptCapture& k : ListKeptCaptures(folder)) {
    if (k.failed) failedLeft.push_back(k.path);
    else ++passedLeft;
  }
  EXPECT_EQ(passedLeft, kCapturesKept);
  EXPECT_EQ(failedLeft, (std::vector<std::string>{unfinished, failed}));
  EXPECT_NE(Gunzip(failed).find("# the update failed (not_answering): read: no report within 2000 ms\n"),
            std::string::npos);
}

// Only the programs' own captures count and are pruned: the newest kept, then the bound in bytes,
// the passed and the failed ones each within their own budget.
TEST(KeptCaptures, PruningKeepsTheNewestOfEachKindWithinItsCountAndBound) {
  struct Case {
    const char* name;
    std::string kinds;  // oldest first: 'p' passed, 'f' failed
    size_t bytes;       // of each
    CaptureBudget passed, failed;
    std::string left;  // the kinds of those left, oldest first, by position: '.' for a removed one
  };
  const Case cases[] = {
      {"within both", "ppp", 10, {5, 100}, {5, 100}, "ppp"},
      {"too many", "ppppppp", 10, {5, 1000}, {5, 1000}, "..ppppp"},
      {"too big together", "pppp", 40, {10, 100}, {10, 100}, "..pp"},
      {"the newest alone is too big", "ppp", 500, {10, 100}, {10, 100}, "..p"},
      // Many passed updates after a failure leave the failure's capture where it was.
      {"a failure outlives many successes", "fpppppp", 10, {3, 1000}, {5, 1000}, "f...ppp"},
      {"failures have their own count", "ffpfffp", 10, {5, 1000}, {3, 1000}, "..pfffp"},
      {"and their own bound", "fpfpf", 40, {5, 1000}, {5, 100}, ".pfpf"},
      {"the newest stays, failed or not", "pppf", 500, {5, 100}, {5, 100}, "...f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("prune");
    const fs::path folder = dir / "captures";
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      names.push_back("update-20261217-1000" + std::to_string(10 + i) + "-000-1-1" +
                      (c.kinds[i] == 'f' ? "-failed" : "") + ".cap.gz");
      std::ofstream(folder / names.back()) << std::string(c.bytes, 'x');
    }
    // Not captures: another name, a folder, a link to a file outside.
    std::ofstream(folder / "notes.txt") << "mine";
    fs::create_directory(folder / "update-20260101-000000-000-1-1.cap.gz.d");
    std::ofstream(dir / "outside.txt") << "outside";
    fs::create_symlink(dir / "outside.txt", folder / "update-20200101-000000-000-1-1.cap.gz");

    PruneKeptCaptures(folder.string(), c.passed, c.failed);
    std::string left(names.size(), '.');
    for (const KeptCapture& k : ListKeptCaptures(folder.string())) {
      const auto at = std::find(names.begin(), names.end(), k.name);
      ASSERT_NE(at, names.end()) << k.name;
      left[static_cast<size_t>(at - names.begin())] = k.failed ? 'f' : 'p';
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(folder / "update-20200101-000000-000-1-1.cap.gz"));
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "outside");
  }
}

// A folder that is a link (or cannot be made) keeps nothing, says why once, and the update and the
// tap go on.
TEST(KeptCaptures, AFolderThatIsALinkKeepsNothing) {
  ScratchDir dir("kept");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "captures");
  UpdateRecorder recorder((dir / "captures").string());
  size_t tapped = 0;
  recorder.SetTap([&](bool, const uint8_t*, size_t) { ++tapped; });
  recorder.Started();
  recorder.Report(true, kWritten.data(), 64);
  recorder.Close();
  EXPECT_EQ(recorder.LastCapture(), "");
  EXPECT_NE(recorder.Problem().find("is a symbolic link"), std::string::npos) << recorder.Problem();
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(tapped, 1u);
}

TEST(KeptCaptures, TheStateFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* state;  // null: unset
    const char* home;
    std::string folder;
  };
  const Case cases[] = {
      {"/tmp/s", "/home/ann", "/tmp/s/veltisp"},
      {nullptr, "/home/ann", "/home/ann/.local/state/veltisp"},
      {"", "/home/ann", "/home/ann/.local/state/veltisp"},
      {"relative", "/home/ann", "/home/ann/.local/state/veltisp"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    if (c.state) setenv("XDG_STATE_HOME", c.state, 1); else unsetenv("XDG_STATE_HOME");
    setenv("HOME", c.home, 1);
    EXPECT_EQ(StateFolder(), c.folder) << (c.state ? c.state : "(unset)");
    EXPECT_EQ(LogFilePath(), c.folder.empty() ? "" : c.folder + "/veltisp.log");
  }
  for (const auto& [value, off] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"yes", true}, {"TRUE", true}, {"On", true},
           {"0", false}, {"", false}, {"false", false}, {"no", false}, {"OFF", false}, {"2", false}}) {
    setenv("VELTISP_NO_CAPTURE", value, 1);
    EXPECT_EQ(CapturesTurnedOff(), off) << value;
  }
  unsetenv("VELTISP_NO_CAPTURE");
  EXPECT_FALSE(CapturesTurnedOff());
}

}  // namespace
}  // namespace veltisp::app
