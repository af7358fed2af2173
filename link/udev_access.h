// What to tell a Linux user who may not open the controller, or who is looking for it: the udev
// rule 70-veltisp.rules gives its hidraw node to the user logged in at the seat and to group
// plugdev, so the advice depends on whether the rule is installed, whether the user is in the
// group now or only from the next login, and whether this veltisp came from its package (whose
// rule cannot simply be missing) or from a source tree (where copying the rule is the fix).
//
// The facts are gathered once (ProbeUdevAccess, from the real folders, group database and
// process) and the words come from them alone (UdevAccessAdvice), so that every case can be tried
// without root. Linux only: Windows gives HID devices to every user.
#pragma once

#include <string>
#include <vector>

namespace veltisp::link {

// What decides the advice.
struct UdevAccessFacts {
  std::string rule;              // the installed rule's path; empty when no folder has it
  std::string user;              // this process's user name
  bool groupExists = true;       // plugdev is in the group database
  bool userInGroup = false;      // the group database lists the user (the next login has it)
  bool sessionHasGroup = false;  // this process has the group (this login has it)
  bool fromPackage = false;      // this program is a file of the installed veltisp package
};

// Where the facts are read from; tests point these at folders of their own.
struct UdevAccessPlaces {
  // Where udev reads rules, the administrator's folder first, as udev prefers it.
  std::vector<std::string> ruleDirs = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d",
                                       "/lib/udev/rules.d"};
  std::string dpkgInfoDir = "/var/lib/dpkg/info";
  std::string program;  // this program's own path; empty: the running executable's
};

// The advice in two shapes of the same words: `lead` says what is wrong and what to do, `commands`
// are lines to type in order (none for some cases), `then` what comes after them (may be empty).
struct UdevAdvice {
  std::string lead;
  std::vector<std::string> commands;
  std::string then;

  // One paragraph, for a message that travels on one line (an open failure's reason).
  std::string Line() const;
  // Lines of at most `width` columns, each command on a line of its own, indented by two, so
  // that it can be copied whole (veltisp-cli list).
  std::string Block(size_t width = 80) const;
};

// The path of 70-veltisp.rules in the first of `dirs` that has it, or empty.
std::string FindRule(const std::vector<std::string>& dirs);

// Whether `program` is one of the files dpkg lists for the package veltisp (of any architecture).
bool ListedInPackage(const std::string& program, const std::string& dpkgInfoDir);

UdevAccessFacts ProbeUdevAccess(const UdevAccessPlaces& places = {});

UdevAdvice UdevAccessAdvice(const UdevAccessFacts& facts);

}  // namespace veltisp::link
