// The whole command line of veltisp-cli: the options every command shares (--verbose, --help,
// --version), the commands with the options each declares, the help made from those
// declarations, and the run of the command chosen. main() only builds one and runs it; the tests
// build one to walk the declarations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/cli/commands.h"

namespace CLI {
class Option;
}

namespace veltisp::cli {

class CommandLine {
 public:
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Parses the line and runs what it asks for. Once per object.
  ExitStatus Run(int argc, char** argv);

  // The program's own options (--verbose, --help, --version) and its commands.
  const CLI::App& Program() const { return *app_; }
  const std::vector<Command>& Commands() const { return commands_; }

  // What --help prints: the program's, and each command's.
  std::string ProgramHelp() const;
  static std::string CommandHelp(const Command& command);

 private:
  std::unique_ptr<CLI::App> app_;
  std::vector<Command> commands_;
  bool help_ = false;
  bool verbose_ = false;
  bool version_ = false;
  std::vector<char> commandHelp_;  // per command: its --help was given
};

// The option's names as typed, "--json", or "-v, --verbose" with its short name.
std::string OptionNames(const CLI::Option& option);

}  // namespace veltisp::cli
