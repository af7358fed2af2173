// The commands of veltisp-cli. Each takes the arguments after its own name and returns the
// process exit status: 0 success, 1 a failed operation (header pass, update), 2 usage or
// file/device errors. Each command prints its own --help.
#pragma once

#include <string>
#include <vector>

namespace veltisp::cli {

using Args = std::vector<std::string>;

int RunImage(const Args& args);    // describe the embedded firmware image
int RunInspect(const Args& args);  // describe a LOD file
int RunList(const Args& args);     // list attached controllers
int RunInfo(const Args& args);     // read the chip identification word
int RunUpdate(const Args& args);   // write the embedded image into the controller

// Prints `message` as one line on stderr, prefixed with the program name, and with --json also
// the error document on stdout; returns `status`. A command that calls it prints nothing more.
int CommandError(int status, const std::string& message);
// CommandError with status 2: usage errors, unreadable files, no controller.
int UsageError(const std::string& message);

}  // namespace veltisp::cli
