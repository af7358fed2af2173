#include "app/cli/command_line.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "app/session/devices.h"
#include "app/session/kept_captures.h"
#include "app/test_firmware.h"
#include "base/trace.h"

namespace veltisp::cli {

ExitStatus CommandError(ExitStatus status, const std::string& message, const Json& document) {
  std::fprintf(stderr, "veltisp-cli: %s\n", message.c_str());
  if (JsonOutput()) PrintJson(document);
  return status;
}

ExitStatus CommandError(ExitStatus status, const std::string& message) {
  return CommandError(status, message, Json{{"error", message}, {"exit_status", ExitCode(status)}});
}

ExitStatus UsageError(const std::string& message) { return CommandError(ExitStatus::kUsage, message); }

void AddDeviceOptions(CLI::App& command, app::DeviceOptions& options) {
  command.add_option("--virtual", options.virtualDir,
                     "use the virtual controllers served in DIR by veltisp-emu (also VELTISP_VIRTUAL_DIR)")
      ->type_name("DIR");
  command.add_option_function<uint32_t>("--simulate", [&options](uint32_t n) {
    options.simulate = true;
    options.simulatedCount = n;
  }, "use N built-in emulated controllers (1 without N) instead of hardware")
      ->expected(0, 1)->default_str("1")->type_name("N");
  command.add_option("--fault", options.faults,
                     "with --simulate, make the emulated controller misbehave: drop-output=N loses "
                     "the Nth report written to it, corrupt-input=N spoils the Nth report it sends, "
                     "silent-after=N stops answering after N reports, unplug-after=N unplugs it "
                     "after N reports, bad-check fails every block check; once per fault")
      ->allow_extra_args(false)->type_name("KIND[=N]");
  command.add_option("--chip-id", options.chipId,
                     "with --simulate, the identification word the emulated chip answers with "
                     "(e.g. 0x58560000)")
      ->type_name("WORD");
}

void AddAllowTestFirmwareOption(CLI::App& command, app::DeviceOptions& options) {
  command.add_flag(std::string(app::kAllowTestFirmwareOption), options.allowTestFirmware,
                   "write this build's test firmware into real controllers too (it replaces their "
                   "firmware with test data: only for testing the tool on a spare device). Without it "
                   "a build with test firmware refuses a real controller (exit status 2) and updates "
                   "emulated ones only");
}

void AddNoCaptureOption(CLI::App& command, bool& noCapture) {
  command.add_flag("--no-capture", noCapture,
                   "keep no capture of the update in the state folder (VELTISP_NO_CAPTURE=1 does the "
                   "same). Without it every update's reports are kept there for veltisp-cli report: of the "
                   "passed updates the last 10 within 32 MiB, of the failed ones the last 100 within "
                   "128 MiB");
}

std::string KeptCaptureFolder(bool noCapture) {
  if (noCapture || app::CapturesTurnedOff()) return {};
  const std::string state = app::StateFolder();
  return state.empty() ? std::string() : app::CaptureFolder(state);
}

std::string OptionNames(const CLI::Option& option) {
  std::string names;
  for (const std::string& s : option.get_snames()) names += "-" + s + ", ";
  for (const std::string& l : option.get_lnames()) names += "--" + l + ", ";
  return names.substr(0, names.size() - 2);
}

namespace {

// The size at which the log starts afresh (its older part kept as veltisp.log.1), as the window's.
constexpr size_t kLogMaxBytes = 1u << 20;

// Help lines end before this column, and an option's help starts at the second.
constexpr size_t kWidth = 96;
constexpr size_t kHelpColumn = 18;

// Appends `lead` and then `words`, each line filled up to kWidth; lines after the first start at
// column `indent`, and so does the first word when `lead` is shorter than that.
void Fill(std::string& out, const std::string& lead, const std::vector<std::string>& words, size_t indent) {
  std::string line = lead;
  // A lead that reaches the column keeps a gap of its own: one space after a usage line's
  // command, two after a long option.
  if (line.size() + 2 <= indent) line.resize(indent, ' ');
  else if (!words.empty()) line += line.size() + 1 == indent ? " " : "  ";
  bool lineHasWords = false;
  for (const std::string& word : words) {
    if (lineHasWords && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = std::string(indent, ' ');
    } else if (lineHasWords) {
      line += ' ';
    }
    line += word;
    lineHasWords = true;
  }
  out += line + "\n";
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool IsShared(const CLI::Option& option) {
  const auto& l = option.get_lnames();
  return !l.empty() && (l.front() == "help" || l.front() == "verbose");
}

// How the option is written: "--device PATH", "--simulate[=N]", "--json"; FILE for a positional.
std::string Spelled(const CLI::Option& option) {
  if (!option.nonpositional()) {
    std::string name = option.get_name();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }
  const std::string value = option.get_type_name();
  if (option.get_expected_max() == 0 || value.empty()) return OptionNames(option);
  if (option.get_expected_min() == 0) return OptionNames(option) + "[=" + value + "]";
  return OptionNames(option) + " " + value;
}

void AppendOptions(std::string& out, const CLI::App& app) {
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) continue;
    Fill(out, "  " + Spelled(*option), Words(option->get_description()), kHelpColumn);
  }
}

void AppendProse(std::string& out, const char* text) {
  if (*text == '\0') return;
  out += "\n";
  out += text;
}

}  // namespace

std::string CommandLine::CommandHelp(const Command& command) {
  const std::string lead = "usage: veltisp-cli " + command.app->get_name();
  std::vector<std::string> synopsis;
  for (const CLI::Option* option : command.app->get_options()) {
    if (IsShared(*option)) continue;
    const std::string spelled = Spelled(*option);
    synopsis.push_back(option->nonpositional() ? "[" + spelled + "]" : spelled);
  }
  std::string out;
  Fill(out, lead, synopsis, lead.size() + 1);
  AppendProse(out, command.about);
  out += "\n";
  AppendOptions(out, *command.app);
  AppendProse(out, command.notes);
  return out;
}

std::string CommandLine::ProgramHelp() const {
  std::string out = "usage: veltisp-cli [--verbose] COMMAND [options]\n\nCommands:\n";
  for (const Command& command : commands_) Fill(out, "  " + command.app->get_name(), Words(command.summary), 11);
  out += "\nRun \"veltisp-cli COMMAND --help\" for the options of a command.\n\n";
  AppendOptions(out, *app_);
  out +=
      "\nExit status: 0 success, 1 the operation failed, 2 usage, file or device errors,\n"
      "129 / 130 / 143 an update interrupted by SIGHUP / SIGINT / SIGTERM.\n";
  return out;
}

// The help texts are made here from the declarations, so CLI11's generated help is switched off
// and each level takes --help as a plain flag.
CommandLine::CommandLine() : app_(std::make_unique<CLI::App>("", "veltisp-cli")) {
  CLI::App& cli = *app_;
  cli.set_help_flag();
  cli.allow_extras();
  cli.add_flag("-h,--help", help_, "print this help, or after a command that command's, and exit");
  cli.add_flag("-v,--verbose", verbose_, "write the trace to stderr (also after the command)");
  cli.add_flag("--version", version_, "print the version, and on a second line the built-in firmware image");
  commands_ = {AddImageCommand(cli), AddInspectCommand(cli), AddListCommand(cli),
               AddInfoCommand(cli),  AddUpdateCommand(cli),  AddStationCommand(cli),
               AddReportCommand(cli)};
  commandHelp_.assign(commands_.size(), 0);
  for (size_t i = 0; i < commands_.size(); ++i) {
    CLI::App& sub = *commands_[i].app;
    sub.set_help_flag();
    // What the command does not know is refused in Run, with the command's name.
    sub.allow_extras();
    sub.add_flag("-v,--verbose", verbose_, "write the trace to stderr");
    sub.add_flag_callback("-h,--help", [this, i] { commandHelp_[i] = 1; }, "print this help and exit");
  }
  cli.require_subcommand(0, 1);
}

CommandLine::~CommandLine() = default;

ExitStatus CommandLine::Run(int argc, char** argv) {
  // Known before parsing, so that a usage error is also printed as a JSON document. Set either
  // way: a process that runs several command lines (the tests) must not carry it over.
  // "--json=1" asks for it as "--json" does; "--json=0" (or false, no, off) does not, as the
  // parse then takes it.
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--json") == 0) json = true;
    if (std::strncmp(argv[i], "--json=", 7) == 0) {
      std::string value = argv[i] + 7;
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      json = !(value == "0" || value == "false" || value == "no" || value == "off");
    }
  }
  SetJsonOutput(json);
  try {
    app_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }

  const Command* chosen = nullptr;
  for (size_t i = 0; i < commands_.size(); ++i) {
    if (!commands_[i].app->parsed()) continue;
    chosen = &commands_[i];
    if (commandHelp_[i]) {
      std::fputs(CommandHelp(*chosen).c_str(), stdout);
      return ExitStatus::kDone;
    }
  }
  if (!chosen && help_) {
    std::fputs(ProgramHelp().c_str(), stdout);
    return ExitStatus::kDone;
  }
  if (!chosen && version_) {
    // The first line is the version alone, for scripts; the second names the built-in image.
    std::printf("veltisp-cli %s\n%s\n", VELTISP_VERSION, VELTISP_FIRMWARE_LINE);
    return ExitStatus::kDone;
  }
  if (!chosen) {
    const std::vector<std::string> extra = app_->remaining();
    if (extra.empty()) {
      std::fputs(ProgramHelp().c_str(), stderr);
      return ExitStatus::kUsage;
    }
    return UsageError("unknown command '" + extra.front() + "' (see veltisp-cli --help)");
  }
  const std::string name = chosen->app->get_name();
  std::vector<std::string> extra = chosen->app->remaining();
  // CLI11 keeps the "--" that ends the options among the extras; it is not one.
  std::erase(extra, "--");
  if (!extra.empty()) {
    const std::string& a = extra.front();
    return UsageError(name + (a.size() > 1 && a[0] == '-' ? ": unknown option '" : ": unexpected argument '") +
                      a + "' (see veltisp-cli " + name + " --help)");
  }
  // Both let go of when the command is done: a process that runs several command lines (the
  // tests) must not trace one into the next one's places.
  std::vector<int> traces;
  if (verbose_) traces.push_back(AttachStderrTrace());
  if (chosen->logged) {
    SetTraceProgram("veltisp-cli");
    std::string whyNoLog;
    const std::string log = app::LogFilePath();
    const int id = log.empty() ? -1 : AttachFileTrace(log, kLogMaxBytes, &whyNoLog);
    if (id >= 0) traces.push_back(id);
    // The command goes on without it; a script reading stderr is not told on every run.
    if (id < 0 && verbose_)
      std::fprintf(stderr, "veltisp-cli: no log is kept: %s\n",
                   log.empty() ? "the system names no state folder (no HOME)" : whyNoLog.c_str());
    std::string words;
    for (int i = 1; i < argc; ++i) words += std::string(" ") + argv[i];
    TraceLine(std::string("veltisp-cli ") + VELTISP_VERSION + ":" + words);
  }
  const ExitStatus status = chosen->run();
  if (chosen->logged) TraceLine("veltisp-cli " + name + " ended with exit status " + std::to_string(ExitCode(status)));
  for (int id : traces) DetachTraceDestination(id);
  return status;
}

}  // namespace veltisp::cli
