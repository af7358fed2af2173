// One window per user session, as on Linux: two windows would write one log in turns and both
// reach for the same controller. The first start owns a named mutex in the session's namespace and
// marks its window; a later start finds the mutex taken, calls the marked window to the front
// (the window answers the call itself and says so in the log) and ends.
#pragma once

#include <windows.h>

namespace veltisp::win32 {

// The message a later start sends to the marked window; the window comes to the front.
UINT ComeForwardMessage();

class SingleWindow {
 public:
  enum class Claim {
    kFirst,    // this process is the window of the user's session
    kRaised,   // another one is, and it came to the front
    kNoAnswer  // another one owns the mutex, but its window did not answer
  };

  SingleWindow() = default;
  ~SingleWindow();
  SingleWindow(const SingleWindow&) = delete;
  SingleWindow& operator=(const SingleWindow&) = delete;

  // Takes the mutex, or calls the window of whoever has it. When the mutex cannot be made at all,
  // the window goes on alone: kFirst.
  Claim Take();
  // The process of the window that was called (0 when none was found).
  DWORD HolderPid() const { return m_holderPid; }

  // On the first: marks `window` as the one later starts call; unmarked when this ends.
  void Mark(HWND window);

 private:
  HANDLE m_mutex = nullptr;
  HWND m_marked = nullptr;
  DWORD m_holderPid = 0;
};

}  // namespace veltisp::win32
