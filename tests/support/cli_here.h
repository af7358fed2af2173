// veltisp-cli's command line run inside the test's own process: the same parse and the same command
// as the program runs, with its stdout and stderr caught in files and its environment set for the
// one run. No process start, no shell, and a failure shows in the test's own stack.
//
// What only a process shows stays with the process tests: signals, the exit status the system
// hands on, a terminal or a pipe at the other end. A test program runs one test per process (ctest
// starts each on its own), so the standard streams and the environment are the test's to borrow.
#pragma once

#ifdef _WIN32
#include <io.h>
#include <stdlib.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/command_line.h"
#include "app/cli/exit_status.h"
#include "tests/support/run.h"

namespace veltisp::testing {

// NAME and its value for the run; no value: NAME unset for the run.
using EnvSetting = std::pair<std::string, std::optional<std::string>>;

namespace cli_here_detail {

inline std::optional<std::string> Get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

inline void Set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

#ifdef _WIN32
inline int Dup(int fd) { return _dup(fd); }
inline int Dup2(int from, int to) { return _dup2(from, to); }
inline int Close(int fd) { return _close(fd); }
inline int OpenForWriting(const std::filesystem::path& p) {
  int fd = -1;
  _wsopen_s(&fd, p.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO,
            _S_IREAD | _S_IWRITE);
  return fd;
}
#else
inline int Dup(int fd) { return ::dup(fd); }
inline int Dup2(int from, int to) { return ::dup2(from, to); }
inline int Close(int fd) { return ::close(fd); }
inline int OpenForWriting(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
#endif

// Points stdout and stderr at files for as long as it lives, and back at what they were after.
class CaughtStreams {
 public:
  CaughtStreams(const std::filesystem::path& out, const std::filesystem::path& err) {
    std::fflush(nullptr);
    saved_[0] = Dup(1);
    saved_[1] = Dup(2);
    const int o = OpenForWriting(out), e = OpenForWriting(err);
    if (o >= 0) Dup2(o, 1);
    if (e >= 0) Dup2(e, 2);
    if (o >= 0) Close(o);
    if (e >= 0) Close(e);
  }
  ~CaughtStreams() {
    std::fflush(nullptr);
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] < 0) continue;
      Dup2(saved_[i], i + 1);
      Close(saved_[i]);
    }
  }
  CaughtStreams(const CaughtStreams&) = delete;
  CaughtStreams& operator=(const CaughtStreams&) = delete;

 private:
  int saved_[2] = {-1, -1};
};

}  // namespace cli_here_detail

// Runs `veltisp-cli args...` here, with `env` set for the run only; stdout and stderr go through
// files in `scratch`. The status is the one the program would exit with.
inline Ran RunCliHere(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                      const std::vector<EnvSetting>& env = {}) {
  namespace d = cli_here_detail;
  std::vector<EnvSetting> before;
  for (const auto& [name, value] : env) {
    before.emplace_back(name, d::Get(name));
    d::Set(name, value);
  }
  std::vector<std::string> words{"veltisp-cli"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const auto out = scratch / "stdout", err = scratch / "stderr";
  Ran ran;
  {
    d::CaughtStreams caught(out, err);
    cli::CommandLine line;
    ran.status = cli::ExitCode(line.Run(static_cast<int>(words.size()), argv.data()));
  }
  for (auto it = before.rbegin(); it != before.rend(); ++it) d::Set(it->first, it->second);
  ran.out = ReadFile(out);
  ran.err = ReadFile(err);
  return ran;
}

}  // namespace veltisp::testing
