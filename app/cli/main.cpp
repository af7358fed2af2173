// veltisp-cli: the update driver without a window. Everything it does is in the command line
// (command_line.h); this only runs it and hands its status to the system.
#include <csignal>

#include "app/cli/command_line.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader of our output that has gone (a pipe into a closed terminal's tee) makes a write fail
  // instead of ending the program on the spot, mid-update, without its closing packet.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  veltisp::cli::CommandLine commandLine;
  return veltisp::cli::ExitCode(commandLine.Run(argc, argv));
}
