// The commands of veltisp-cli. Each adds itself to the program's command line (CLI11) with the
// options it takes and its own --help text, and answers how to run it once the line is parsed.
// A run returns the process exit status: 0 success, 1 a failed operation (header pass, update),
// 2 usage or file/device errors.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace veltisp::app {
struct DeviceOptions;
}

namespace veltisp::cli {

struct Command {
  CLI::App* app = nullptr;  // the subcommand, to tell whether it was chosen
  const char* help = "";    // printed for --help
  std::function<int()> run;
};

Command AddImageCommand(CLI::App& cli);    // describe the embedded firmware image
Command AddInspectCommand(CLI::App& cli);  // describe a LOD file
Command AddListCommand(CLI::App& cli);     // list attached controllers
Command AddInfoCommand(CLI::App& cli);     // read the chip identification word
Command AddUpdateCommand(CLI::App& cli);   // write the embedded image into the controller
Command AddStationCommand(CLI::App& cli);  // update controllers as they are plugged in

// update --all: every attached controller at once.
int RunUpdateAll(const app::DeviceOptions& options, bool json);

// --virtual, --simulate, --fault and --chip-id, for the commands that open devices.
void AddDeviceOptions(CLI::App& command, app::DeviceOptions& options);

// Prints `message` as one line on stderr, prefixed with the program name, and with --json also
// the error document on stdout; returns `status`. A command that calls it prints nothing more.
int CommandError(int status, const std::string& message);
// CommandError with status 2: usage errors, unreadable files, no controller.
int UsageError(const std::string& message);

}  // namespace veltisp::cli
