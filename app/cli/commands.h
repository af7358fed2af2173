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

// Prints `message` as one line on stderr, prefixed with the program name; returns 2.
int UsageError(const std::string& message);

}  // namespace veltisp::cli
