// A program the tests start as a process, the same way on Linux and on Windows: an argument vector
// in UTF-8 instead of a shell line (no shell's or cmd.exe's quoting between the test and the
// program), stdout and stderr in files, and a bounded wait on the process itself.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace veltisp::testing {

#ifdef _WIN32
inline std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// One argument (UTF-8) as the C runtime's command-line parser reads it back: quoted, a quote
// escaped, and the backslashes before a quote (the closing one too) doubled.
inline std::wstring QuotedArgument(const std::string& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : Wide(arg)) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}
#endif

// A path named in UTF-8: a narrow path is read in the code page on Windows, which is not UTF-8 for
// a test program.
inline std::filesystem::path U8(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(Wide(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

// A program's output as text: console programs end their lines with CR LF on Windows.
inline std::string ReadText(const std::filesystem::path& path) {
  const std::string text = ReadFile(path);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

#ifndef _WIN32
// What execve takes for `program` with `args`, and this process's environment with the NAME=VALUE
// settings of `env` on top. Made before a fork: between fork and exec only async-signal-safe calls
// may run, as other tests in the same program run threads. The pointers point into the object,
// which therefore stays where it is made.
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : words_{program}, environment_(env) {
    words_.insert(words_.end(), args.begin(), args.end());
    for (std::string& a : words_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      const std::string setting = *e;
      const std::string name = setting.substr(0, setting.find('=') + 1);
      bool replaced = false;
      for (const std::string& m : env) replaced |= m.rfind(name, 0) == 0;
      if (!replaced) environment_.push_back(setting);
    }
    for (std::string& e : environment_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};
#endif

class Process {
 public:
  // Starts `program` (a path) with `args`, its stdout and stderr written anew into `out` and `err`,
  // with the NAME=VALUE settings of `env` on top of this process's environment.
  Process(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& out,
          const std::filesystem::path& err, const std::vector<std::string>& env = {}) {
#ifdef _WIN32
    std::wstring line = QuotedArgument(program);
    for (const std::string& a : args) line += L" " + QuotedArgument(a);
    std::vector<std::wstring> mine;
    for (const std::string& e : env) mine.push_back(Wide(e));
    // The environment: every setting of ours, and those of this process that none of ours replaces
    // (names are case-insensitive; those starting with '=' are the drives' current folders).
    std::vector<std::wstring> settings = mine;
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* e = current; *e; e += wcslen(e) + 1) {
      const std::wstring setting = e;
      const std::wstring name = setting.substr(0, setting.find(L'=', 1) + 1);
      bool replaced = false;
      for (const std::wstring& m : mine) replaced |= _wcsnicmp(m.c_str(), name.c_str(), name.size()) == 0;
      if (!replaced) settings.push_back(setting);
    }
    FreeEnvironmentStringsW(current);
    // Sorted by name, as Windows wants the block.
    std::sort(settings.begin(), settings.end(),
              [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    std::wstring block;
    for (const std::wstring& s : settings) block += s + L'\0';
    block += L'\0';
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE o = CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                           nullptr);
    HANDLE e = CreateFileW(err.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                           nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = o;
    si.hStdError = e;
    si.hStdInput = nullptr;
    const std::wstring exe = Wide(program);
    started_ = o != INVALID_HANDLE_VALUE && e != INVALID_HANDLE_VALUE &&
               CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                              block.data(), nullptr, &si, &info_);
    if (o != INVALID_HANDLE_VALUE) CloseHandle(o);
    if (e != INVALID_HANDLE_VALUE) CloseHandle(e);
#else
    const ExecVectors exec(program, args, env);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in >= 0 && o >= 0 && e >= 0) {
      pid_ = fork();
      if (pid_ == 0) {
        dup2(in, STDIN_FILENO);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
      }
    }
    for (int fd : {in, o, e})
      if (fd >= 0) close(fd);
    started_ = pid_ > 0;
#ifdef SYS_pidfd_open
    // A descriptor that becomes readable when the process ends, for a wait with a time limit.
    if (started_) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#endif
#endif
  }

  // One still running is killed.
  ~Process() {
    if (!started_) return;
#ifdef _WIN32
    if (!ended_) {
      TerminateProcess(info_.hProcess, 99);
      WaitForSingleObject(info_.hProcess, INFINITE);
    }
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
#else
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
#endif
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return started_; }

  // The exit status, or -1 when the process has not ended within `ms` (or ended otherwise than by
  // exiting, killed by a signal).
  int Wait(int ms) {
    if (!started_) return -1;
    if (ended_) return status_;
#ifdef _WIN32
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    status_ = static_cast<int>(code);
#else
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int raw = 0;
    for (;;) {
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      if (pidfd_ >= 0) {
        pollfd ended{pidfd_, POLLIN, 0};
        poll(&ended, 1, static_cast<int>(left.count()));
      } else {
        // A kernel without pidfd_open (before 5.3): waitpid cannot wait with a limit, so it is
        // asked again shortly.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    ended_ = true;
    return status_;
  }

  // Asks the process to end (SIGTERM, which lets a program finish what it must; TerminateProcess on
  // Windows, which has nothing gentler for a console program without a console) and waits up to
  // `ms` for it, then kills it. Its exit status, as Wait's.
  int Stop(int ms = 10000) {
    if (!started_ || ended_) return Wait(0);
#ifdef _WIN32
    TerminateProcess(info_.hProcess, 1);
#else
    kill(pid_, SIGTERM);
#endif
    const int status = Wait(ms);
    if (!ended_) {
#ifdef _WIN32
      TerminateProcess(info_.hProcess, 99);
#else
      kill(pid_, SIGKILL);
#endif
      Wait(10000);
    }
    return status;
  }

 private:
  bool started_ = false;
  bool ended_ = false;
  int status_ = -1;
#ifdef _WIN32
  PROCESS_INFORMATION info_{};
#else
  pid_t pid_ = -1;
  int pidfd_ = -1;
#endif
};

// Runs `program` with `args` to its end (at most `ms`), its output captured in files under `scratch`.
inline Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const std::vector<std::string>& env = {},
                      int ms = 120000) {
  Process p(program, args, scratch / "stdout", scratch / "stderr", env);
  EXPECT_TRUE(p.started()) << program;
  Ran r;
  r.status = p.Wait(ms);
  r.out = ReadText(scratch / "stdout");
  r.err = ReadText(scratch / "stderr");
  return r;
}

}  // namespace veltisp::testing
