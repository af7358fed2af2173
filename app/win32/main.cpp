// veltisp.exe: the window program for Windows. The start-up is the one both window programs share
// (app/shell/window_runner.h); this file brings Win32's pieces: the console or a box for words,
// the single-window claim and the window.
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

#include "app/session/kept_captures.h"
#include "app/shell/window_runner.h"
#include "app/win32/single_window.h"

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

class Win32Program final : public veltisp::app::WindowProgram {
 public:
  explicit Win32Program(HINSTANCE instance) : instance_(instance) {}
  void Tell(const std::string& text, bool error) override { ::Tell(text, error); }
  void Note(const std::string& text) override {
    if (HasStandardHandle(true)) ::Tell(text, true);
  }
  std::string LogPath() override { return ::LogPath(); }
  Claim ClaimWindow(long long& holderPid) override {
    const veltisp::win32::SingleWindow::Claim claim = single_.Take();
    holderPid = single_.HolderPid();
    switch (claim) {
      case veltisp::win32::SingleWindow::Claim::kFirst: return Claim::kFirst;
      case veltisp::win32::SingleWindow::Claim::kRaised: return Claim::kRaised;
      case veltisp::win32::SingleWindow::Claim::kNoAnswer: break;
    }
    return Claim::kNoAnswer;
  }
  veltisp::app::WindowShell* MakeWindow() override {
    window_ = std::make_unique<veltisp::win32::MainWindow>(instance_);
    if (!window_->Handle()) return nullptr;
    single_.Mark(window_->Handle());
    return &window_->Shell();
  }
  void Run() override { window_->Run(); }

 private:
  HINSTANCE instance_;
  veltisp::win32::SingleWindow single_;
  std::unique_ptr<veltisp::win32::MainWindow> window_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // Before any window exists: each screen's own density, so that the pictures drawn for 150 % and
  // 200 % are used as they are rather than stretched by the system.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  Win32Program program(instance);
  return static_cast<int>(veltisp::app::RunWindowProgram(ArgsAfterProgram(), program));
}
