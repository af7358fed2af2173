// A recorded conversation between the tool and a controller, as the tool writes it with
// --capture: one line per report, "> " and the 64 bytes the tool wrote, or "< " and the 64 bytes
// it read, each byte as two hex digits with a space between. A line "! gone" says the controller
// was pulled out at that point. The file may be gzip-compressed, as the captures the programs keep
// of every update are. The emulator replays it as a controller (ControllerConfig::replay):
// each report the tool writes is compared with the next one the recording holds and answered with
// the reports the tool read after it, so a person's failure can be reproduced without the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emu/controller_model.h"

namespace veltisp::emu {

// The most text a capture may hold: a whole update writes about 2 MB, and the captures the
// programs keep stop at 64 MiB; the rest is room for comments and a long --capture file. Past it
// the capture is refused, so that a compressed file that unpacks to gigabytes ends early, in
// bounded memory (the reports it holds take under half their text's size: at most some 40 MB).
inline constexpr uint64_t kMaxCaptureTextBytes = 80ull << 20;
// The longest line: a report's is 193 bytes. A longer comment is skipped, anything else refused.
inline constexpr size_t kMaxCaptureLineBytes = 4096;

struct RecordedStep {
  enum class Kind { kWritten, kRead, kGone };
  Kind kind = Kind::kWritten;
  Report bytes{};   // kWritten and kRead
  size_t line = 0;  // in the capture file, from 1
};

struct Recording {
  std::string source;          // the file it was read from, for messages
  std::vector<RecordedStep> steps;
  std::string writer_version;  // of the program that wrote it ("# veltisp X, ..."), if it says
  size_t cut_line = 0;         // the last line, cut short (its writer was killed) and dropped
};

// Reads a capture. Empty on success, else why not (with the line number), for a person. Blank
// lines and lines starting with '#' are skipped. A capture cut short (a compressed one mid-stream,
// or any mid-line) is read as far as it goes: an incomplete last line is dropped (cut_line).
// Each report read answers the reports written before it, so one read before any was written,
// or an answer to a read (its tag) before that read, is refused: the lines were reordered.
// LoadRecording reads only a regular file, streaming, and at most max_text_bytes of text.
std::string ParseRecording(const std::string& text, Recording& out);
std::string LoadRecording(const std::string& path, Recording& out,
                          uint64_t max_text_bytes = kMaxCaptureTextBytes);

// A note for a person when the capture names the version of the program that wrote it and it is
// not `emulator_version`; else empty.
std::string VersionNote(const Recording& recording, std::string_view emulator_version);

}  // namespace veltisp::emu
