// The commands of veltisp-cli. Each adds itself to the program's command line (CLI11) and declares
// there every option it takes together with the option's help, so that its --help, the usage line
// and the checks of the completion and the manual page (tests/cli) all read the one declaration.
// The prose around the options (what the command does, signals, exit statuses) comes with the
// command. A run answers the process exit status (exit_status.h).
#pragma once

#include <functional>
#include <string>

#include "app/cli/exit_status.h"
#include "app/cli/json.h"

namespace CLI {
class App;
}

namespace veltisp::app {
struct DeviceOptions;
}

namespace veltisp::cli {

struct Command {
  CLI::App* app = nullptr;  // the subcommand, with its options and their help
  const char* summary = "";  // one line, for the program's --help
  const char* about = "";    // what it does, after the usage line of its --help
  const char* notes = "";    // after its options: signals, exit statuses
  std::function<ExitStatus()> run;
  // It talks to controllers: its run goes into the log in the state folder, which the window
  // programs write too (LogFilePath).
  bool logged = false;
};

Command AddImageCommand(CLI::App& cli);    // describe the embedded firmware image
Command AddInspectCommand(CLI::App& cli);  // describe a LOD file
Command AddListCommand(CLI::App& cli);     // list attached controllers
Command AddInfoCommand(CLI::App& cli);     // read the chip identification word
Command AddUpdateCommand(CLI::App& cli);   // write the embedded image into the controller
Command AddStationCommand(CLI::App& cli);  // update controllers as they are plugged in
Command AddReportCommand(CLI::App& cli);   // bundle the log, the captures and the facts for a bug report

// update --all: every attached controller at once.
ExitStatus RunUpdateAll(const app::DeviceOptions& options, bool json, bool noCapture);

// --virtual, --simulate, --fault and --chip-id, for the commands that open devices.
void AddDeviceOptions(CLI::App& command, app::DeviceOptions& options);

// --allow-test-firmware, for the commands that update.
void AddAllowTestFirmwareOption(CLI::App& command, app::DeviceOptions& options);

// --no-capture, for the commands that update: no capture of the update is kept in the state folder.
void AddNoCaptureOption(CLI::App& command, bool& noCapture);
// Where the updates' captures are kept, or empty when none is to be (--no-capture,
// VELTISP_NO_CAPTURE, or no state folder).
std::string KeptCaptureFolder(bool noCapture);

// The one way a command ends without its result: prints `message` as one line on stderr, prefixed
// with the program name, and with --json the error document {error, exit_status} on stdout (or
// `document`, when the command has one that tells the failure); answers `status`. A command that
// calls it prints nothing more.
ExitStatus CommandError(ExitStatus status, const std::string& message);
ExitStatus CommandError(ExitStatus status, const std::string& message, const Json& document);
// CommandError with ExitStatus::kUsage: usage errors, unreadable files, no controller.
ExitStatus UsageError(const std::string& message);

}  // namespace veltisp::cli
