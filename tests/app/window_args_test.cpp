// The window programs' command line: what opens the window, and what ends the program with which
// words and status.
#include "app/session/window_args.h"

#include <gtest/gtest.h>

namespace veltisp::app {
namespace {

using Args = std::vector<std::string>;
constexpr SimulatorShaping kLinux = SimulatorShaping::kNone;
constexpr SimulatorShaping kWindows = SimulatorShaping::kFaultsAndChipId;

struct OpenCase {
  const char* what;
  SimulatorShaping shaping;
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
      {"nothing", kLinux, {}, "", false, {}, "", false, ""},
      {"every common option", kLinux,
       {"--virtual", "/run/pads", "--simulate", "--verbose", "a.isp"},
       "/run/pads", true, {}, "", true, "a.isp"},
      {"the project first, the directory with =", kWindows, {"a.isp", "--virtual=/run/pads"},
       "/run/pads", false, {}, "", false, "a.isp"},
      // One value a --fault: the name after it is the project, not a second fault.
      {"faults and a chip id", kWindows,
       {"--simulate", "--fault", "drop-output=3", "--fault", "bad-check", "--chip-id", "0x1234",
        "--fault", "unplug-after=9", "a.isp"},
       "", true, {"drop-output=3", "bad-check", "unplug-after=9"}, "0x1234", false, "a.isp"},
      {"a project named like a number", kWindows, {"--chip-id", "7", "12"}, "", false, {}, "7",
       false, "12"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = ParseWindowArgs(c.args, c.shaping);
    ASSERT_TRUE(std::holds_alternative<WindowArgs>(parsed)) << std::get<WindowExit>(parsed).text;
    const WindowArgs& got = std::get<WindowArgs>(parsed);
    EXPECT_EQ(got.setup.devices.virtualDir, c.virtualDir);
    EXPECT_EQ(got.setup.devices.simulate, c.simulate);
    EXPECT_EQ(got.setup.devices.faults, c.faults);
    EXPECT_EQ(got.setup.devices.chipId, c.chipId);
    EXPECT_EQ(got.verbose, c.verbose);
    EXPECT_EQ(got.setup.projectPath, c.project);
  }
}

struct EndCase {
  const char* what;
  SimulatorShaping shaping;
  Args args;
  int status;
  std::string firstLine;  // the usage follows it when it is not itself the usage or the version
};

TEST(WindowArgs, EndsWithTheWordsAndStatusOfHelpVersionAndRefusals) {
  const std::string usage = "Usage: veltisp [options] [project.isp]";
  const std::string version = std::string("veltisp ") + VELTISP_VERSION;
  const EndCase cases[] = {
      {"--help", kLinux, {"--help"}, 0, usage},
      {"-h", kWindows, {"-h"}, 0, usage},
      {"--help before --version wins", kLinux, {"--version", "--help"}, 0, usage},
      {"--help after other options", kWindows, {"--simulate", "--fault", "bad-check", "-h"}, 0,
       usage},
      {"--version", kLinux, {"--version"}, 0, version},
      {"-v with a project", kWindows, {"a.isp", "-v"}, 0, version},
      {"an unknown option", kWindows, {"--no-such-option"}, 2,
       "veltisp: The following argument was not expected: --no-such-option"},
      {"an unknown option beats --help", kLinux, {"-x", "--help"}, 2,
       "veltisp: The following argument was not expected: -x"},
      {"--virtual without its directory", kLinux, {"--virtual"}, 2,
       "veltisp: --virtual: 1 required DIR missing"},
      {"two projects", kWindows, {"a.isp", "b.isp"}, 2,
       "veltisp: at most one project file may be named"},
      {"--fault where the window does not take it", kLinux, {"--fault", "bad-check"}, 2,
       "veltisp: The following argument was not expected: --fault"},
      {"--chip-id where the window does not take it", kLinux, {"--chip-id", "1"}, 2,
       "veltisp: The following argument was not expected: --chip-id"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = ParseWindowArgs(c.args, c.shaping);
    ASSERT_TRUE(std::holds_alternative<WindowExit>(parsed));
    const WindowExit& got = std::get<WindowExit>(parsed);
    EXPECT_EQ(got.status, c.status);
    const size_t eol = got.text.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(got.text.substr(0, eol), c.firstLine);
    if (c.firstLine == version) {
      EXPECT_EQ(got.text, version + "\n");
    } else if (c.firstLine != usage) {
      EXPECT_EQ(got.text.substr(eol + 1, usage.size()), usage);
    }
  }
}

// The help lists --fault and --chip-id exactly where they are taken.
TEST(WindowArgs, HelpListsTheSimulatorShapingOnlyWhereTaken) {
  for (const SimulatorShaping shaping : {kLinux, kWindows}) {
    const std::string help = std::get<WindowExit>(ParseWindowArgs({"--help"}, shaping)).text;
    const bool listed = help.find("--fault <kind[=n]>") != std::string::npos &&
                        help.find("--chip-id <word>") != std::string::npos;
    EXPECT_EQ(listed, shaping == kWindows) << help;
    EXPECT_NE(help.find("  --verbose "), std::string::npos) << help;
    EXPECT_EQ(help.back(), '\n');
  }
}

}  // namespace
}  // namespace veltisp::app
