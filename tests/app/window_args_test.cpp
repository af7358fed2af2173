// The window programs' command line: what opens the window, and what ends the program with which
// words and status.
#include "app/session/window_args.h"

#include <gtest/gtest.h>

#include "firmware/embedded_image.h"

namespace veltisp::app {
namespace {

using Args = std::vector<std::string>;

struct OpenCase {
  const char* what;
  Args args;
  std::string virtualDir;
  bool simulate;
  std::vector<std::string> faults;
  std::string chipId;
  bool verbose;
  std::string project;
};

TEST(WindowArgs, OpensTheWindowWithWhatTheCommandLineSays) {
  const OpenCase cases[] = {
      {"nothing", {}, "", false, {}, "", false, ""},
      {"every common option",
       {"--virtual", "/run/pads", "--simulate", "--verbose", "a.isp"},
       "/run/pads", true, {}, "", true, "a.isp"},
      {"the project first, the directory with =", {"a.isp", "--virtual=/run/pads"},
       "/run/pads", false, {}, "", false, "a.isp"},
      // One value a --fault: the name after it is the project, not a second fault.
      {"faults and a chip id",
       {"--simulate", "--fault", "drop-output=3", "--fault", "bad-check", "--chip-id", "0x1234",
        "--fault", "unplug-after=9", "a.isp"},
       "", true, {"drop-output=3", "bad-check", "unplug-after=9"}, "0x1234", false, "a.isp"},
      {"a project named like a number", {"--chip-id", "7", "12"}, "", false, {}, "7",
       false, "12"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = ParseWindowArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<WindowArgs>(parsed)) << std::get<WindowExit>(parsed).text;
    const WindowArgs& got = std::get<WindowArgs>(parsed);
    EXPECT_EQ(got.setup.devices.virtualDir, c.virtualDir);
    EXPECT_EQ(got.setup.devices.simulate, c.simulate);
    EXPECT_EQ(got.setup.devices.faults, c.faults);
    EXPECT_EQ(got.setup.devices.chipId, c.chipId);
    EXPECT_EQ(got.verbose, c.verbose);
    // Both windows pace the simulated controller and plug it in once they are up.
    EXPECT_EQ(got.setup.devices.simulatedLatencyUs, 1000u);
    EXPECT_FALSE(got.setup.devices.plugSimulatedAtOpen);
    EXPECT_EQ(got.setup.projectPath, c.project);
  }
}

#ifndef _WIN32
// The window keeps each update's capture beside its log, unless told not to.
TEST(WindowArgs, KeepsEachUpdatesCaptureBesideTheLogUnlessToldNot) {
  setenv("XDG_STATE_HOME", "/tmp/state-of-ann", 1);
  struct Case {
    Args args;
    const char* noCaptureVariable;  // null: unset
    std::string folder;
  } cases[] = {
      {{}, nullptr, "/tmp/state-of-ann/veltisp/captures"},
      {{"--no-capture"}, nullptr, ""},
      {{}, "1", ""},
      {{}, "0", "/tmp/state-of-ann/veltisp/captures"},
  };
  for (const Case& c : cases) {
    if (c.noCaptureVariable) setenv("VELTISP_NO_CAPTURE", c.noCaptureVariable, 1); else unsetenv("VELTISP_NO_CAPTURE");
    const auto parsed = ParseWindowArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<WindowArgs>(parsed));
    EXPECT_EQ(std::get<WindowArgs>(parsed).setup.captureFolder, c.folder);
  }
  unsetenv("VELTISP_NO_CAPTURE");
}
#endif

struct EndCase {
  const char* what;
  Args args;
  int status;
  std::string firstLine;  // the usage follows it when it is not itself the usage or the version
};

TEST(WindowArgs, EndsWithTheWordsAndStatusOfHelpVersionAndRefusals) {
  const std::string usage = "Usage: veltisp [options] [project.isp]";
  const std::string version = std::string("veltisp ") + VELTISP_VERSION;
  const EndCase cases[] = {
      {"--help", {"--help"}, 0, usage},
      {"-h", {"-h"}, 0, usage},
      {"--help before --version wins", {"--version", "--help"}, 0, usage},
      {"--help after other options", {"--simulate", "--fault", "bad-check", "-h"}, 0,
       usage},
      {"--version", {"--version"}, 0, version},
      {"-v with a project", {"a.isp", "-v"}, 0, version},
      {"an unknown option", {"--no-such-option"}, 2,
       "veltisp: The following argument was not expected: --no-such-option"},
      {"an unknown option beats --help", {"-x", "--help"}, 2,
       "veltisp: The following argument was not expected: -x"},
      {"--virtual without its directory", {"--virtual"}, 2,
       "veltisp: --virtual: 1 required DIR missing"},
      {"two projects", {"a.isp", "b.isp"}, 2,
       "veltisp: at most one project file may be named"},
      {"--fault without its kind", {"--simulate", "--fault"}, 2,
       "veltisp: --fault: 1 required TEXT missing"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = ParseWindowArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<WindowExit>(parsed));
    const WindowExit& got = std::get<WindowExit>(parsed);
    EXPECT_EQ(got.status, c.status);
    const size_t eol = got.text.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(got.text.substr(0, eol), c.firstLine);
    if (c.firstLine == version) {
      // One more line names the built-in image: the placeholder's warning when it is that.
      const std::string second = got.text.substr(eol + 1);
      EXPECT_EQ(second.rfind("firmware: ", 0), 0u) << got.text;
      EXPECT_EQ(second.find('\n'), second.size() - 1) << got.text;
      EXPECT_EQ(second.find("placeholder test image") != std::string::npos,
                firmware::EmbeddedImageIsPlaceholder())
          << got.text;
    } else if (c.firstLine != usage) {
      EXPECT_EQ(got.text.substr(eol + 1, usage.size()), usage);
    }
  }
}

// The help lists every option the window takes, the simulator's shaping included.
TEST(WindowArgs, HelpListsEveryOption) {
  const std::string help = std::get<WindowExit>(ParseWindowArgs({"--help"})).text;
  for (const char* option : {"--help", "--version", "--virtual <dir>", "--simulate",
                             "--fault <kind[=n]>", "--chip-id <word>", "--verbose"})
    EXPECT_NE(help.find(option), std::string::npos) << option << " in\n" << help;
  EXPECT_EQ(help.back(), '\n');
}

// The help reads as a table: each option's description, and every line that carries one on, starts
// in the one column, and nothing passes 80 columns. A long option that pushed its words to the
// right, as --fault once did, breaks the first rule.
TEST(WindowArgs, HelpDescriptionsShareOneColumn) {
  const std::string help = std::get<WindowExit>(ParseWindowArgs({"--help"})).text;
  size_t column = 0;
  size_t rows = 0;
  size_t start = 0;
  for (size_t end = help.find('\n'); end != std::string::npos;
       start = end + 1, end = help.find('\n', start)) {
    const std::string line = help.substr(start, end - start);
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 80u);
    if (line.rfind("  ", 0) != 0) continue;  // headings, the usage, blank lines
    const size_t name = line.find_first_not_of(' ');
    size_t words = name;
    if (name == 2) {  // an option or argument: its name, two spaces or more, its description
      const size_t gap = line.find("  ", name);
      ASSERT_NE(gap, std::string::npos) << "no description after the name";
      words = line.find_first_not_of(' ', gap);
    }
    if (column == 0) column = words;
    EXPECT_EQ(words, column);
    ++rows;
  }
  EXPECT_GE(rows, 10u) << help;
}

}  // namespace
}  // namespace veltisp::app
