#include "base/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>

namespace veltisp {
namespace {

std::atomic<int> g_writeFd{-1};

#ifdef _WIN32

BOOL WINAPI OnConsoleControl(DWORD type) {
  const int fd = g_writeFd.load();
  if (fd < 0) return FALSE;
  const char byte = static_cast<char>(type == CTRL_C_EVENT ? SIGINT : SIGTERM);
  [[maybe_unused]] const int n = _write(fd, &byte, 1);
  // Handled: the program ends itself once its loop has read the byte. For a closing console or a
  // shut-down Windows ends the process anyway when this returns, so only Ctrl+C and Ctrl+Break
  // truly wait for the program's own clean end.
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() {
  if (_pipe(pipe_, 64, _O_BINARY | _O_NOINHERIT) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  g_writeFd.store(pipe_[1]);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
  if (!Ready()) return;
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  g_writeFd.store(-1);
  _close(pipe_[0]);
  _close(pipe_[1]);
}

void StopSignals::WakeReader() {
  const char stop = 0;
  [[maybe_unused]] const int n = _write(pipe_[1], &stop, 1);
}

#else

void OnStopSignal(int sig) {
  const int saved = errno;
  const int fd = g_writeFd.load();
  const char byte = static_cast<char>(sig);
  // A full pipe already holds a signal to act on; nothing more can be done inside a handler.
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  // The handler must never block.
  fcntl(pipe_[1], F_SETFL, fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
  g_writeFd.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a slow call the signal lands in (an open() or connect() that waits for a peer
  // that never comes, a write to a pipe nobody reads) fails with EINTR instead of starting its
  // wait again, so a stop is never swallowed by a call that may wait for ever. Every wait of the
  // tool's own (poll, the read of this pipe, condition variables) looks at EINTR already.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
  sigaction(SIGHUP, &action, &oldHup_);
}

StopSignals::~StopSignals() {
  if (!Ready()) return;
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  sigaction(SIGHUP, &oldHup_, nullptr);
  g_writeFd.store(-1);
  close(pipe_[0]);
  close(pipe_[1]);
}

void StopSignals::WakeReader() {
  const char stop = 0;
  while (write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
  }
}

#endif

}  // namespace veltisp
