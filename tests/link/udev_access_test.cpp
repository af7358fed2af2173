// The advice for a user who may not open the controller: which case this machine and login are in,
// and the words and commands each case gets.
#include "link/udev_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "virtual_peer.h"

namespace veltisp::link {
namespace {

using testing::TempDir;

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

struct AdviceCase {
  const char* what;
  UdevAccessFacts facts;
  std::vector<std::string> says;     // each somewhere in the one-line advice
  std::vector<std::string> commands;  // the lines to type, in order
  std::vector<std::string> never;    // none of these anywhere
};

TEST(UdevAccessAdvice, EachCaseSaysWhatFixesIt) {
  const std::string rule = "/usr/lib/udev/rules.d/70-veltisp.rules";
  const std::string apply =
      "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw";
  const AdviceCase cases[] = {
      {"the rule is there, the user is not in the group",
       {rule, "ann", true, false, false, true},
       {rule, "ann is not in plugdev", "log out and in again"},
       {"sudo usermod -aG plugdev ann"},
       {"res/70-veltisp.rules", "newgrp", "reinstall"}},
      {"the user joined the group, this login does not have it yet",
       {rule, "ann", true, true, false, false},
       {rule, "after this login began", "Log out and in again"},
       {"newgrp plugdev"},
       {"usermod", "res/70-veltisp.rules"}},
      {"the rule is missing from an installed package",
       {"", "ann", true, false, false, true},
       {"missing", "installed from its package", "plug the controller in again"},
       {"sudo apt-get install --reinstall veltisp"},
       {"res/70-veltisp.rules", "usermod"}},
      {"the rule is missing and the program was built from source",
       {"", "ann", true, false, false, false},
       {"70-veltisp.rules", "not installed", "Install the veltisp package", "source tree"},
       {"sudo cp res/70-veltisp.rules /etc/udev/rules.d/", apply},
       {"reinstall", "usermod"}},
      // The rule needs the group; where there is none, joining it is not enough.
      {"the rule is there, the system has no plugdev",
       {rule, "ann", false, false, false, true},
       {"no group plugdev", "log out and in again"},
       {"sudo groupadd --system plugdev", "sudo usermod -aG plugdev ann", apply},
       {"res/70-veltisp.rules"}},
      {"rule and group are in place: the node predates the rule",
       {rule, "ann", true, true, true, true},
       {rule, "this login has plugdev", "plug it in again"},
       {"sudo udevadm trigger --subsystem-match=hidraw"},
       {"usermod", "newgrp", "res/70-veltisp.rules", "reinstall"}},
  };
  for (const AdviceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const UdevAdvice advice = UdevAccessAdvice(c.facts);
    const std::string line = advice.Line();
    EXPECT_EQ(advice.commands, c.commands);
    // The group's name stays in every case: scripts and people search for it.
    EXPECT_NE(line.find("plugdev"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    for (const std::string& word : c.says) EXPECT_NE(line.find(word), std::string::npos) << line;
    for (const std::string& word : c.never) EXPECT_EQ(line.find(word), std::string::npos) << line;
    for (const std::string& command : c.commands)
      EXPECT_NE(line.find(command), std::string::npos) << line;
  }
}

// The list's shape: sentences folded within the width, each command whole on a line of its own.
TEST(UdevAccessAdvice, BlockKeepsEachCommandWholeOnItsOwnLine) {
  const UdevAdvice advice = UdevAccessAdvice({"", "ann", true, false, false, false});
  const std::string block = advice.Block(60);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = block.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(block.substr(start, end - start));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(block.back(), '\n');
  size_t commands = 0;
  for (const std::string& line : lines) {
    const bool command = line.rfind("  sudo ", 0) == 0;
    if (command) {
      EXPECT_EQ(line.substr(2), advice.commands[commands]);
      ++commands;
    } else {
      EXPECT_LE(line.size(), 60u) << line;
      EXPECT_FALSE(line.empty());
    }
  }
  EXPECT_EQ(commands, advice.commands.size()) << block;
  EXPECT_EQ(lines.back(), "Then plug the controller in again.") << block;
}

TEST(UdevAccessProbe, FindsTheRuleInTheFirstFolderThatHasIt) {
  TempDir root;
  const std::string etc = root / "etc", usr = root / "usr", lib = root / "lib";
  EXPECT_EQ(FindRule({etc, usr, lib}), "") << "no folder has it (or exists)";
  Write(lib + "/70-veltisp.rules", "");
  Write(usr + "/70-veltisp.rules", "");
  Write(etc + "/69-other.rules", "");
  EXPECT_EQ(FindRule({etc, usr, lib}), usr + "/70-veltisp.rules");
  Write(etc + "/70-veltisp.rules", "");
  EXPECT_EQ(FindRule({etc, usr, lib}), etc + "/70-veltisp.rules");
}

TEST(UdevAccessProbe, KnowsAProgramOfTheInstalledPackage) {
  TempDir info;
  const std::string program = "/usr/bin/veltisp-cli";
  EXPECT_FALSE(ListedInPackage(program, info / "missing"));
  // Another package's list naming the same path, or ours naming another file, is not enough.
  Write(info / "veltisp-emu.list", "/usr/bin/veltisp-cli\n");
  Write(info / "veltisp.list", "/.\n/usr/bin\n/usr/bin/veltisp\n");
  EXPECT_FALSE(ListedInPackage(program, info.path()));
  EXPECT_FALSE(ListedInPackage("", info.path()));
  Write(info / "veltisp:amd64.list", "/.\n/usr/bin\n/usr/bin/veltisp-cli\n");
  EXPECT_TRUE(ListedInPackage(program, info.path()));
  EXPECT_TRUE(ListedInPackage("/usr/bin/veltisp", info.path()));
}

// The probe puts the pieces together: the rule from the given folders, the package from dpkg's.
TEST(UdevAccessProbe, ReadsTheGivenPlaces) {
  TempDir root;
  UdevAccessPlaces places;
  places.ruleDirs = {root / "rules"};
  places.dpkgInfoDir = root / "info";
  places.program = "/usr/bin/veltisp-cli";
  Write(root / "info/veltisp.list", "/usr/bin/veltisp-cli\n");
  UdevAccessFacts facts = ProbeUdevAccess(places);
  EXPECT_EQ(facts.rule, "");
  EXPECT_TRUE(facts.fromPackage);
  EXPECT_FALSE(facts.user.empty());
  Write(root / "rules/70-veltisp.rules", "");
  places.program = "/home/ann/veltisp/build/app/cli/veltisp-cli";
  facts = ProbeUdevAccess(places);
  EXPECT_EQ(facts.rule, root / "rules/70-veltisp.rules");
  EXPECT_FALSE(facts.fromPackage);
}

}  // namespace
}  // namespace veltisp::link
