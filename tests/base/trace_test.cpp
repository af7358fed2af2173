/*
 * Checks how a traced line is composed, handed to attached destinations and written to a rotating
 * file. A line first gets its optional time and line end, then goes to each destination still
 * attached; the file destination adds a stamp and turns the line end into a bare line feed.
 * Destinations and the program name are shared by the whole process, so each test detaches or
 * resets what it set.
 */
#include "base/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace veltisp {
namespace {

// The time is passed in as text, so the expected lines do not depend on the clock.
TEST(TraceLineTest, ComposesTextTimeAndLineEnd) {
  struct Case {
    bool withTime, withEnd;
    const char* expected;
  } cases[] = {
      {false, false, "USB found!"},
      {false, true, "USB found!\r\n"},
      {true, false, "USB found! (07:05:09)"},
      {true, true, "USB found! (07:05:09)\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComposeTraceLine("USB found!", c.withTime, c.withEnd, "07:05:09"), c.expected);
}

// Without a time argument the current time is used, so only the shape can be checked: the colons
// fall at 5 and 8 after "x (".
TEST(TraceLineTest, TimeOfDayIsTwoDigitFields) {
  std::string line = ComposeTraceLine("x", true, false);
  ASSERT_EQ(line.size(), std::string("x (HH:MM:SS)").size());
  EXPECT_EQ(line.substr(0, 3), "x (");
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line[8], ':');
  EXPECT_EQ(line.back(), ')');
}

TEST(TraceLineTest, DestinationsReceiveLinesUntilDetached) {
  std::vector<std::string> seen;
  // The callback refers to a local vector and must be detached before that vector goes out of
  // scope.
  int id = AttachTraceDestination([&](const std::string& l) { seen.push_back(l); });
  TraceLine("one", false, true);
  DetachTraceDestination(id);
  TraceLine("two", false, true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "one\r\n");
}

TEST(TraceLineTest, LogLinesStartWithTheTimeAndTheProcess) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(LogLineStamp("2026-12-17 04:01:02.345"),
            "2026-12-17 04:01:02.345 veltisp_base_tests[" + pid + "] ");
  EXPECT_TRUE(std::regex_match(LogLineStamp(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"
                                          "veltisp_base_tests\\[" + pid + "\\] ")))
      << LogLineStamp();
  // Each program that shares the log names itself; none named, the file's name again.
  SetTraceProgram("veltisp-cli");
  EXPECT_EQ(LogLineStamp("2026-12-17 04:01:02.345"), "2026-12-17 04:01:02.345 veltisp-cli[" + pid + "] ");
  // This also restores the name that other tests in the same process expect in their stamps.
  SetTraceProgram("");
  EXPECT_EQ(LogLineStamp("2026-12-17 04:01:02.345"),
            "2026-12-17 04:01:02.345 veltisp_base_tests[" + pid + "] ");
}

TEST(TraceLineTest, FileDestinationRotatesWhenFull) {
  const testing::ScratchDir dir("veltisp-trace");
  // The folder "sub" does not exist yet; attaching has to create it.
  std::string path = (dir / "sub" / "veltisp.log").string();
  // Room for two stamped lines of 14 bytes, not three.
  const size_t max = 3 * (LogLineStamp().size() + 14) - 1;
  int id = AttachFileTrace(path, max);
  ASSERT_GE(id, 0);
  for (int i = 0; i < 5; ++i) TraceLine("line number " + std::to_string(i), false, true);
  // A piece traced without its line end is continued on the same line, stamped once.
  TraceLine("piece ", false, false);
  TraceLine("end", false, true);
  DetachTraceDestination(id);
  EXPECT_LE(std::filesystem::file_size(path), max);
  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  std::stringstream text;
  {
    // Closed before the folder is removed: Windows removes no file that is still open.
    std::ifstream cur(path);
    text << cur.rdbuf();
  }
  EXPECT_EQ(text.str().find('\r'), std::string::npos);
  EXPECT_NE(text.str().find("line number 4\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text.str(), std::regex(R"(\] piece end\n$)"))) << text.str();
  // A second stamp in front of "end" would show up as this text.
  EXPECT_EQ(text.str().find("] end"), std::string::npos);
}

}  // namespace
}  // namespace veltisp
