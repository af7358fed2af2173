// The udev rule, the group plugdev and this user; see udev_access.h.
#include "link/udev_access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace veltisp::link {

namespace {

// Joined to each folder in FindRule() and to res/ in the copy command, so the name searched for
// and the name installed stay the same.
constexpr const char* kRuleName = "70-veltisp.rules";
constexpr const char* kGroup = "plugdev";
constexpr const char* kPackage = "veltisp";
// The reload comes first, so that the triggered hidraw events are handled under the new rules; &&
// drops the trigger if the reload fails.
constexpr const char* kApplyRule =
    "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw";

// Compares whole lines, so a path that merely begins like `wanted` does not match. A file that
// cannot be opened yields no lines and so answers false.
bool FileListsLine(const std::filesystem::path& list, const std::string& wanted) {
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (line == wanted) return true;
  return false;
}

// Whether this process carries the group, as its real, effective or a supplementary group.
bool ProcessHasGroup(gid_t group) {
  if (::getgid() == group || ::getegid() == group) return true;
  // A size of 0 asks only for the number of supplementary groups, which sizes the buffer for the
  // second call.
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  // `got` is -1 on failure, so it must be checked before it serves as an offset from begin().
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Whether the group database gives the user the group at the next login: as a member or as the
// primary group (getgrouplist answers both, through whatever NSS serves).
bool DatabaseGivesGroup(const char* user, gid_t primary, gid_t group) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When 32 entries are too few, getgrouplist fails but leaves the number needed in `count`, so
  // the resized second call has room.
  if (::getgrouplist(user, primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(user, primary, groups.data(), &count) < 0) return false;
  }
  // `count` now holds the number of groups stored. Searching the whole vector would also meet its
  // zero-filled tail and wrongly match group 0.
  return std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

// Fills each line greedily. With width 10, "plug it in again" reaches column 10 after "in";
// "again" would make 16, so it starts a new line. A word longer than `width` is never split.
void AppendWrapped(std::string& out, const std::string& text, size_t width) {
  size_t column = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const size_t length = end - start;
    // The 1 is the space before the word. Requiring column > 0 keeps an overlong first word from
    // leaving an empty line above it.
    if (column > 0 && column + 1 + length > width) {
      out += '\n';
      column = 0;
    }
    if (column > 0) {
      out += ' ';
      ++column;
    }
    out.append(text, start, length);
    column += length;
    start = end + 1;
  }
  out += '\n';
}

}  // namespace

// Joins the parts as "lead: a && b, then."; without commands or `then`, their separators go too,
// so `lead` must not bring its own full stop.
std::string UdevAdvice::Line() const {
  std::string line = lead;
  for (size_t i = 0; i < commands.size(); ++i) line += (i == 0 ? ": " : " && ") + commands[i];
  if (!then.empty()) line += ", " + then;
  return line + ".";
}

std::string UdevAdvice::Block(size_t width) const {
  std::string out;
  AppendWrapped(out, lead + (commands.empty() ? "." : ":"), width);
  // Commands bypass the wrapping and may exceed `width`, since a line break inside one would spoil
  // copying it.
  for (const std::string& command : commands) out += "  " + command + "\n";
  if (!then.empty()) {
    std::string sentence = then + ".";
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    AppendWrapped(out, sentence, width);
  }
  return out;
}

std::string FindRule(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    const std::filesystem::path rule = std::filesystem::path(dir) / kRuleName;
    std::error_code error;
    // The error_code form does not throw: a folder that cannot be examined counts as not having
    // the rule, and the search goes on.
    if (std::filesystem::exists(rule, error)) return rule.string();
  }
  return {};
}

bool ListedInPackage(const std::string& program, const std::string& dpkgInfoDir) {
  if (program.empty()) return false;
  // veltisp.list, or veltisp:ARCH.list where dpkg qualifies the name by architecture.
  std::error_code error;
  // A folder that cannot be opened gives an empty range, so a system without dpkg answers false.
  for (const auto& entry : std::filesystem::directory_iterator(dpkgInfoDir, error)) {
    const std::string name = entry.path().filename().string();
    // "veltisp:amd64.list" matches by prefix and suffix, while "veltisp-data.list" does not. The
    // size test keeps size() - 5 from wrapping around.
    const bool ours = name == std::string(kPackage) + ".list" ||
                      (name.rfind(std::string(kPackage) + ":", 0) == 0 && name.size() > 5 &&
                       name.compare(name.size() - 5, 5, ".list") == 0);
    if (ours && FileListsLine(entry.path(), program)) return true;
  }
  return false;
}

UdevAccessFacts ProbeUdevAccess(const UdevAccessPlaces& places) {
  UdevAccessFacts facts;
  facts.rule = FindRule(places.ruleDirs);
  std::string program = places.program;
  if (program.empty()) {
    std::error_code error;
    // On failure this gives an empty path, which ListedInPackage() answers with false.
    program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  }
  facts.fromPackage = ListedInPackage(program, places.dpkgInfoDir);

  const passwd* account = ::getpwuid(::getuid());
  // Without an account entry the literal $USER stands in, for the shell to expand when the advised
  // command is typed.
  facts.user = account ? account->pw_name : "$USER";
  const group* plugdev = ::getgrnam(kGroup);
  facts.groupExists = plugdev != nullptr;
  if (plugdev) {
    facts.sessionHasGroup = ProcessHasGroup(plugdev->gr_gid);
    facts.userInGroup =
        account && DatabaseGivesGroup(account->pw_name, account->pw_gid, plugdev->gr_gid);
  }
  return facts;
}

// The cases run from the rule to the group to the login, and each relies on the earlier ones
// having returned.
UdevAdvice UdevAccessAdvice(const UdevAccessFacts& facts) {
  const std::string user = facts.user.empty() ? "$USER" : facts.user;
  if (facts.rule.empty() && facts.fromPackage) {
    // The package installs the rule: its absence means the installation was damaged or the
    // file removed by hand, and copying it from a source tree the user does not have is no fix.
    return {"The udev rule " + std::string(kRuleName) +
                ", which gives the controller to the user logged in at the seat and to group "
                "plugdev, is missing, although this veltisp was installed from its package. "
                "Reinstall the package " + kPackage,
            {std::string("sudo apt-get install --reinstall ") + kPackage},
            "then plug the controller in again"};
  }
  if (facts.rule.empty()) {
    return {"The udev rule " + std::string(kRuleName) +
                " gives the controller to the user logged in at the seat and to group plugdev, "
                "and it is not installed. Install the " + std::string(kPackage) +
                " package, which brings it, or copy it from the top of this source tree",
            {std::string("sudo cp res/") + kRuleName + " /etc/udev/rules.d/", kApplyRule},
            "then plug the controller in again"};
  }
  const std::string gives = "The udev rule " + facts.rule +
                            " gives the controller to the user logged in at the seat and to "
                            "group plugdev";
  if (!facts.groupExists) {
    // The group has to exist before usermod can add anyone to it, so the order of the commands
    // matters.
    return {gives + ", and this system has no group plugdev. Log in at the seat, or make the "
                    "group and join it",
            {"sudo groupadd --system plugdev", "sudo usermod -aG plugdev " + user, kApplyRule},
            "then log out and in again"};
  }
  if (!facts.userInGroup && !facts.sessionHasGroup) {
    return {gives + ", and " + user + " is not in plugdev. Log in at the seat, or add yourself "
                                      "to plugdev",
            {"sudo usermod -aG plugdev " + user},
            "then log out and in again"};
  }
  // Here userInGroup must be true, or the case above would have returned. `then` is empty because
  // newgrp already completes the advice.
  if (!facts.sessionHasGroup) {
    return {gives + ", and " + user + " was added to plugdev after this login began. Log out "
                                      "and in again, or start a shell that has the group",
            {"newgrp plugdev"},
            ""};
  }
  // Also reached when the process has the group but the database does not list the user. `then`
  // starts with "or" because replugging is an alternative to the command, not a step after it.
  return {gives + ", and this login has plugdev. If the controller was attached before the rule "
                  "came, apply the rule to it",
          {"sudo udevadm trigger --subsystem-match=hidraw"},
          "or plug it in again"};
}

}  // namespace veltisp::link
