// The command line of the window programs (veltisp on Linux, veltisp.exe on Windows), parsed the
// same way for both:
//
//   veltisp [--virtual DIR] [--simulate] [--fault KIND[=N]]... [--chip-id WORD] [--no-capture] [--verbose]
//           [--version] [--help] [project.isp]
//
// It answers either what the window is to open with or the words to print and the status to end
// with; printing them is the program's business (a window program on Windows may have no console).
// It does not take the windowing system's own options: Qt removes those before.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/session/session.h"

namespace veltisp::app {

// What the window opens with.
struct WindowArgs {
  SessionSetup setup;
  bool verbose = false;  // --verbose: the trace also goes to the standard error
};

// The program ends at once: `text` goes to the standard output when `status` is 0 (--help,
// --version) and to the standard error otherwise (2: the command line is refused, with the
// usage after the reason).
struct WindowExit {
  int status = 0;
  std::string text;
};

// `args` are the arguments after the program's name, in order. --fault and --chip-id shape the
// simulated controller as veltisp-cli's do, so that a failed update can be shown without a
// faulty controller; the session refuses them without --simulate.
std::variant<WindowArgs, WindowExit> ParseWindowArgs(const std::vector<std::string>& args);

}  // namespace veltisp::app
