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

// What starts each line of a log file: the local date and time to the millisecond and the process
// that wrote it, as "2026-12-17 04:01:02.345 veltisp[1234] ". Two programs, or two runs, writing
// one log can so be told apart line by line. `when` is "YYYY-MM-DD HH:MM:SS.mmm"; pass an empty
// view to read the clock.
std::string LogLineStamp(std::string_view when = {});

// The program's name in LogLineStamp, e.g. "veltisp" for the window and "veltisp-cli" for the
// command line, which share one log; by default the name of the program's file. Thread-safe.
void SetTraceProgram(std::string_view name);

// Appends every line to `path`, each starting with LogLineStamp(); when the file grows past `max_bytes` it is renamed to `path`.1
// (replacing an older one) and a new file is started.
//
// On POSIX systems the log's folder is the program's own: missing folders are made with mode
// 0700, and the log is refused when that folder is a symbolic link or belongs to another user.
// The file (mode 0600) is never reached through a symbolic link and must be a regular file of the
// user's with no other name; the rotation's rename and the new file stay inside the folder that
// was checked, even if its path is later pointed elsewhere. Whoever can plant names in the folder
// so cannot make the program write to a file of their choosing. On Windows the file is opened and
// rotated by its path.
//
// Returns -1 when the log cannot be opened safely. The reason, one sentence for the person, goes
// to `why` when given, else to stderr. Should the log stop or fail to rotate later, that is said
// once on stderr; the program goes on either way.
int AttachFileTrace(const std::string& path, size_t max_bytes = 1u << 20,
                    std::string* why = nullptr);

}  // namespace veltisp
