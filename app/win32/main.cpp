// veltisp.exe: the window program for Windows. Parses the command line, sets up the log, opens the
// session with the window as its screen and, at the end, shuts the session down before the window
// goes away. The window's logic is the driver's; this file only wires the pieces.
//
//   veltisp.exe [--virtual DIR] [--simulate [--fault KIND[=N]]... [--chip-id WORD]] [--verbose]
//               [project.isp]
//
// --fault and --chip-id shape the simulated controller as veltisp-cli's do, so that a failed
// update can be shown (and tested) without a faulty controller.
// First, so that windows.h comes in with its MessageBox macro taken back (see main_window.h).
#include "app/win32/main_window.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/session/session.h"
#include "app/session/kept_captures.h"
#include "app/session/window_args.h"
#include "app/win32/single_window.h"
#include "app/window_model.h"
#include "base/clock.h"
#include "base/trace.h"

namespace {

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

bool HasStandardHandle(bool error) {
  HANDLE out = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  return out && out != INVALID_HANDLE_VALUE;
}

// A window program has no console of its own: words for the person go to the standard output or
// error when the starter gave one (a console, a pipe, a test), else into a message box.
void Tell(const std::string& text, bool error) {
  if (HasStandardHandle(error)) {
    std::fputs(text.c_str(), error ? stderr : stdout);
    std::fflush(error ? stderr : stdout);
    return;
  }
  MessageBoxW(nullptr, Wide(text).c_str(), L"veltisp",
              MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

// %LOCALAPPDATA%\veltisp\veltisp.log, beside the kept captures; beside the program when the
// variable is missing.
std::string LogPath() {
  const std::string state = veltisp::app::StateFolder();
  return (state.empty() ? std::string(".\\veltisp") : state) + "\\veltisp.log";
}

// The arguments after the program's name, as UTF-8.
std::vector<std::string> ArgsAfterProgram() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // Before any window exists: each screen's own density, so that the pictures drawn for 150 % and
  // 200 % are used as they are rather than stretched by the system.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  auto parsed = veltisp::app::ParseWindowArgs(ArgsAfterProgram());
  if (const auto* end = std::get_if<veltisp::app::WindowExit>(&parsed)) {
    Tell(end->text, end->status != 0);
    return end->status;
  }
  veltisp::app::WindowArgs& args = std::get<veltisp::app::WindowArgs>(parsed);

  const std::string logPath = LogPath();
  std::string whyNoLog;
  if (veltisp::AttachFileTrace(logPath, 1u << 20, &whyNoLog) < 0 && args.verbose)
    Tell("veltisp: " + whyNoLog + "\n", true);
  if (args.verbose) veltisp::AttachStderrTrace();

  // Before the session opens anything: a second window must not reach for the controller.
  veltisp::win32::SingleWindow single;
  switch (single.Take()) {
    case veltisp::win32::SingleWindow::Claim::kFirst:
      break;
    case veltisp::win32::SingleWindow::Claim::kRaised:
      veltisp::TraceLine(veltisp::app::AlreadyOpenTrace(single.HolderPid(), true));
      // Said where someone reads it; a box would only cover the window just brought up.
      if (HasStandardHandle(true)) Tell(std::string(veltisp::app::kAlreadyOpenNotice), true);
      return 0;
    case veltisp::win32::SingleWindow::Claim::kNoAnswer:
      veltisp::TraceLine(veltisp::app::AlreadyOpenTrace(single.HolderPid(), false));
      Tell("veltisp: the window is already open but did not answer; close it, or end that "
           "program, and start again\n",
           true);
      return 1;
  }

  veltisp::RealClock clock;
  veltisp::win32::MainWindow window(instance);
  if (!window.Handle()) {
    Tell("veltisp: cannot make the window\n", true);
    return 1;
  }
  single.Mark(window.Handle());
  // After the window and gone before it: the session's driver draws on the window until it is
  // shut down.
  auto opened = veltisp::app::Session::Open(args.setup, clock, &window, window.Poster());
  if (!opened.ok()) {
    Tell("veltisp: " + opened.status().message() + "\n", true);
    return 2;
  }
  std::unique_ptr<veltisp::app::Session> session = std::move(opened).value();
  window.AttachDriver(&session->Driver());
  window.AttachSimulator(session->Simulated());

  window.Run();

  // Joins the worker; a running exchange ends at once. Nothing reaches the window after this.
  session.reset();
  return 0;
}
