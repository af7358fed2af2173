// The trace sink: every step message of the tool passes through TraceLine.
//
// TraceLine composes one line (text, an optional " (HH:MM:SS)" time of day, an optional "\r\n")
// and hands it to the destinations that the running program attached: none by default, stderr for
// --verbose, a log file for the window, a recorder in tests. It never shows anything to the user
// by itself and never fails the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace veltisp {

// Composes a trace line exactly as the sink stores it. `hhmmss` is the local time of day used
// when `with_time` is set; pass an empty view to read the clock.
std::string ComposeTraceLine(std::string_view text, bool with_time, bool with_line_end,
                             std::string_view hhmmss = {});

// Sends one trace message to every attached destination. Thread-safe.
void TraceLine(std::string_view text, bool with_time = true, bool with_line_end = true);

// A destination receives each composed line. It may be called from any thread, one line at a
// time (calls are serialised).
using TraceDestination = std::function<void(const std::string& line)>;

// Attaches a destination; returns its id for DetachTraceDestination.
int AttachTraceDestination(TraceDestination destination);
void DetachTraceDestination(int id);

// Writes every line to stderr (as composed, with "\r\n" turned into "\n").
int AttachStderrTrace();

// Appends every line to `path`, creating its folder; when the file grows past `max_bytes` it is
// renamed to `path`.1 (replacing an older one) and a new file is started. Returns -1 when the
// file cannot be opened.
int AttachFileTrace(const std::string& path, size_t max_bytes = 1u << 20);

}  // namespace veltisp
