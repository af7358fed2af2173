// A recorded conversation between the tool and a controller, as the tool writes it with
// --capture: one line per report, "> " and the 64 bytes the tool wrote, or "< " and the 64 bytes
// it read, each byte as two hex digits with a space between. A line "! gone" says the controller
// was pulled out at that point. The file may be gzip-compressed, as the captures the programs keep
// of every update are. The emulator replays it as a controller (ControllerConfig::replay):
// each report the tool writes is compared with the next one the recording holds and answered with
// the reports the tool read after it, so a person's failure can be reproduced without the device.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "emu/controller_model.h"

namespace veltisp::emu {

struct RecordedStep {
  enum class Kind { kWritten, kRead, kGone };
  Kind kind = Kind::kWritten;
  Report bytes{};   // kWritten and kRead
  size_t line = 0;  // in the capture file, from 1
};

struct Recording {
  std::string source;  // the file it was read from, for messages
  std::vector<RecordedStep> steps;
};

// Reads a capture. Empty on success, else why not (with the line number), for a person. Blank
// lines and lines starting with '#' are skipped. A compressed capture cut short is read as far as
// it goes.
std::string ParseRecording(const std::string& text, Recording& out);
std::string LoadRecording(const std::string& path, Recording& out);

}  // namespace veltisp::emu
