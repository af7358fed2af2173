#include "app/win32/single_window.h"

namespace veltisp::win32 {
namespace {

// "Local\" keeps the name within the person's session: another user's window is no concern.
constexpr wchar_t kMutexName[] = L"Local\\veltisp-window";
// The property that marks the window later starts look for.
constexpr wchar_t kMark[] = L"veltisp.window";
// How long a later start keeps looking: the holder owns the mutex a moment before its window is up.
constexpr DWORD kCallForMs = 3000;

HWND FindMarkedWindow() {
  HWND found = nullptr;
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        if (!GetPropW(hwnd, kMark)) return TRUE;
        *reinterpret_cast<HWND*>(lp) = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace

UINT ComeForwardMessage() {
  static const UINT message = RegisterWindowMessageW(L"veltisp-come-forward");
  return message;
}

SingleWindow::~SingleWindow() {
  if (m_marked && IsWindow(m_marked)) RemovePropW(m_marked, kMark);
  if (m_mutex) CloseHandle(m_mutex);
}

SingleWindow::Claim SingleWindow::Take() {
  m_mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  if (!m_mutex || GetLastError() != ERROR_ALREADY_EXISTS) return Claim::kFirst;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < kCallForMs) {
    if (HWND other = FindMarkedWindow()) {
      GetWindowThreadProcessId(other, &m_holderPid);
      // The system lets only the foreground process hand the foreground on; a start the person
      // just made is that process.
      AllowSetForegroundWindow(m_holderPid);
      DWORD_PTR answer = 0;
      const UINT left = kCallForMs - (GetTickCount() - start);
      return SendMessageTimeoutW(other, ComeForwardMessage(), 0, 0, SMTO_ABORTIFHUNG, left,
                                 &answer)
                 ? Claim::kRaised
                 : Claim::kNoAnswer;
    }
    Sleep(100);
  }
  return Claim::kNoAnswer;
}

void SingleWindow::Mark(HWND window) {
  if (SetPropW(window, kMark, reinterpret_cast<HANDLE>(1))) m_marked = window;
}

}  // namespace veltisp::win32
