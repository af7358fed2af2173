// veltisp-cli: the update driver without a window. Everything it does is in the command line
// (command_line.h); this only runs it and hands its status to the system.
#include "app/cli/command_line.h"

int main(int argc, char** argv) {
  veltisp::cli::CommandLine commandLine;
  return veltisp::cli::ExitCode(commandLine.Run(argc, argv));
}
