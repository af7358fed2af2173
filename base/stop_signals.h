// SIGINT, SIGTERM and SIGHUP turned into bytes on a pipe, for programs that must end cleanly when
// stopped (the driver shut down, the closing packet sent, a simulated controller's folder
// removed). SIGHUP is the terminal closing under the program: it ends it as SIGTERM does.
//
// The handler only writes the signal's number into the pipe; the program's own loop reads it (an
// event loop's notifier, a watcher thread) and does the real work outside the handler. One at a
// time per process; the previous handlers come back when it goes. A slow system call the signal
// lands in is not restarted: it fails with EINTR, and whoever made it decides whether to wait on.
//
// On Windows a console control handler stands in for the signals: Ctrl+C arrives as SIGINT, and
// Ctrl+Break, closing the console, log-off and shut-down as SIGTERM. Windows runs that handler on
// a thread of its own, which may block on the pipe.
#pragma once

#include <signal.h>

namespace veltisp {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the pipe could not be made; the signals then keep their default action.
  bool Ready() const { return pipe_[0] >= 0; }
  // One byte per signal, its number. Blocking reads.
  int ReadFd() const { return pipe_[0]; }
  // Writes a 0 byte: a reader's cue that no signal comes any more.
  void WakeReader();

 private:
  int pipe_[2] = {-1, -1};
#ifndef _WIN32
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
#endif
};

}  // namespace veltisp
