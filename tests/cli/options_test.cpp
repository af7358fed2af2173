// The command line cannot drift from what it accepts: every option each command declares is in
// that command's --help, is offered by the bash completion after that command (and nothing else
// is), and is described in the manual page; every option the page describes is one the program
// accepts.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <regex>
#include <set>
#include <string>

#include "app/cli/command_line.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

using cli::CommandLine;
using testing::ReadFile;

std::set<std::string> LongNames(const CLI::App& app) {
  std::set<std::string> names;
  for (const CLI::Option* option : app.get_options())
    for (const std::string& l : option->get_lnames()) names.insert("--" + l);
  return names;
}

// `text` names `option` as a whole word: "--device" is not found in "--devices".
bool Names(const std::string& text, const std::string& option) {
  return std::regex_search(text, std::regex("(^|[^a-z-])" + option + "($|[^a-z-])"));
}

// The words the completion offers after `command` ("" for none yet), with its variables
// ($commands, $device_options) put in.
std::set<std::string> Offered(const std::string& script, const std::string& command) {
  const auto variable = [&](const std::string& name) {
    std::smatch m;
    const std::regex line("local " + name + "=\"([^\"]*)\"");
    return std::regex_search(script, m, line) ? m[1].str() : std::string("$" + name + "?");
  };
  std::smatch m;
  const std::regex branch("\n +" + (command.empty() ? std::string("\"\"") : command) + R"(\)\s*words="([^"]*)\")");
  if (!std::regex_search(script, m, branch)) return {"(no branch for '" + command + "')"};
  std::istringstream in(m[1].str());
  std::set<std::string> words;
  for (std::string w; in >> w;) {
    if (w[0] != '$') {
      words.insert(w);
      continue;
    }
    std::istringstream expanded(variable(w.substr(1)));
    for (std::string e; expanded >> e;) words.insert(e);
  }
  return words;
}

class CommandLineDeclarations : public ::testing::Test {
 protected:
  testing::Ran Help(const std::string& command) {
#ifdef _WIN32
    const std::string program = "\"" + testing::WindowsPath(VELTISP_CLI) + "\"";
#else
    const std::string program = std::string("'") + VELTISP_CLI + "'";
#endif
    return testing::RunShell(program + " " + command + " --help", dir_.path());
  }

  CommandLine line_;
  testing::ScratchDir dir_{"veltisp-cli-options"};
  const std::string completion_ = ReadFile(VELTISP_SOURCE_DIR "/res/bash-completion/veltisp-cli");
  const std::string man_ = ReadFile(VELTISP_SOURCE_DIR "/res/man/veltisp-cli.1.in");
};

TEST_F(CommandLineDeclarations, EveryCommandsHelpListsEveryOptionItAccepts) {
  ASSERT_EQ(line_.Commands().size(), 7u);
  for (const cli::Command& command : line_.Commands()) {
    const std::string name = command.app->get_name();
    const testing::Ran help = Help(name);
    ASSERT_EQ(help.status, 0) << name << help.err;
    EXPECT_EQ(help.out.rfind("usage: veltisp-cli " + name, 0), 0u) << help.out;
    for (const std::string& option : LongNames(*command.app)) {
      EXPECT_TRUE(Names(help.out, option)) << name << " --help leaves out " << option << ":\n" << help.out;
      // Said with what it does, on its own line of the option list.
      EXPECT_TRUE(std::regex_search(help.out, std::regex("\n  (-[a-z], )?" + option + "[ =\\[][^\n]*[a-z]{3}")))
          << name << " --help gives " << option << " no line of its own";
    }
  }
  const testing::Ran top = Help("");
  ASSERT_EQ(top.status, 0) << top.err;
  for (const std::string& option : LongNames(line_.Program())) EXPECT_TRUE(Names(top.out, option)) << option;
  for (const cli::Command& command : line_.Commands())
    EXPECT_NE(top.out.find("\n  " + command.app->get_name() + " "), std::string::npos) << top.out;
}

TEST_F(CommandLineDeclarations, TheCompletionOffersExactlyTheDeclaredOptions) {
  ASSERT_FALSE(completion_.empty());
  std::set<std::string> top = LongNames(line_.Program());
  for (const cli::Command& command : line_.Commands()) {
    top.insert(command.app->get_name());
    EXPECT_EQ(Offered(completion_, command.app->get_name()), LongNames(*command.app)) << command.app->get_name();
  }
  EXPECT_EQ(Offered(completion_, ""), top);
}

TEST_F(CommandLineDeclarations, TheManualPageDescribesEveryOptionAndNoOther) {
  ASSERT_FALSE(man_.empty());
  std::set<std::string> accepted = LongNames(line_.Program());
  for (const cli::Command& command : line_.Commands()) {
    for (const std::string& option : LongNames(*command.app)) {
      accepted.insert(option);
      // The page writes each "-" as "\-"; an option is described where a tagged paragraph opens
      // with it.
      std::string escaped;
      for (char c : option) escaped += c == '-' ? std::string("\\\\-") : std::string(1, c);
      EXPECT_TRUE(std::regex_search(man_, std::regex("\n\\.TP\n\\.B[IR]? [^\n]*" + escaped + "($|[^a-z\\\\])")))
          << command.app->get_name() << " " << option << " has no entry in the manual page";
    }
  }
  const size_t options = man_.find(".SH OPTIONS\n"), end = man_.find("\n.SH ", options + 1);
  ASSERT_NE(options, std::string::npos);
  const std::string section = man_.substr(options, end - options);
  const std::regex entry("\n\\.TP\n\\.B[IR]? ([^\n]*)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), entry); it != std::sregex_iterator(); ++it) {
    std::string head = (*it)[1].str();
    std::string plain;
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] != '\\') plain += head[i];
    std::smatch m;
    for (std::string rest = plain; std::regex_search(rest, m, std::regex("--[a-z][a-z-]*")); rest = m.suffix())
      EXPECT_TRUE(accepted.count(m.str())) << "the manual page describes " << m.str() << ", which nothing accepts";
  }
}

}  // namespace
}  // namespace veltisp
