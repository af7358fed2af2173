// The exit statuses of veltisp-cli, by name. Scripts read these numbers, so they keep the values
// they have always had: a new failure finds the status it belongs to here rather than a number of
// its own.
#pragma once

#include <csignal>

namespace veltisp::cli {

enum class ExitStatus : int {
  kDone = 0,    // the command did what it was asked
  kFailed = 1,  // the operation ran and failed: an update, a chip read, an image header
  kUsage = 2,   // it could not start: a usage error, a file that cannot be used, no device
  // An update ended by a signal: 128 plus the signal's number, as a shell tells it. SIGHUP is the
  // terminal closing under it.
  kInterruptedBySighup = 129,
  kInterruptedBySigint = 130,
  kInterruptedBySigterm = 143,
};

// The status for an update ended by `signal` (SIGHUP, SIGINT or SIGTERM; 128 + its number for any
// other).
constexpr ExitStatus InterruptedBy(int signal) { return static_cast<ExitStatus>(128 + signal); }

static_assert(InterruptedBy(SIGINT) == ExitStatus::kInterruptedBySigint);
static_assert(InterruptedBy(SIGTERM) == ExitStatus::kInterruptedBySigterm);
#ifdef SIGHUP
static_assert(InterruptedBy(SIGHUP) == ExitStatus::kInterruptedBySighup);
#endif

constexpr int ExitCode(ExitStatus status) { return static_cast<int>(status); }

}  // namespace veltisp::cli
