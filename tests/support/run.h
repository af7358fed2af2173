// Helpers the tests share: scratch folders, a shell command with its output captured, the whole
// content of a file and a wait for some text in one. Programs started without a shell: process.h.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/json_reader.h"

namespace veltisp::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `limit` for `file` to hold `text`, looking again every few milliseconds: a file that
// another program writes gives nothing to block on. False when it never did.
inline bool AwaitText(const std::filesystem::path& file, const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What a command left behind: its exit status (-1 when it did not exit normally) and output.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  Json json() const { return JsonReader(out).ReadDocument(); }
};

// The build's paths are Unix paths; Wine shows the Unix root as drive Z:. Other paths stay as they
// are.
inline std::string WindowsPath(std::string path) {
  if (path.empty() || path[0] != '/') return path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
}

// Runs `command` through the shell with stdout and stderr captured in files under `scratch`.
inline Ran RunShell(const std::string& command, const std::filesystem::path& scratch) {
  const auto out = scratch / "stdout", err = scratch / "stderr";
#ifdef _WIN32
  // cmd.exe quotes with double quotes, and system() gives the exit status as it is. cmd /c drops
  // the first and the last quote of a line that holds more than two, so the whole line is quoted
  // once more: a command that starts with a quoted program keeps its quotes.
  const int raw = std::system(
      ("\"" + command + " >\"" + out.string() + "\" 2>\"" + err.string() + "\"\"").c_str());
  return {raw, ReadFile(out), ReadFile(err)};
#else
  const int raw = std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
#endif
}

inline long ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

// A fresh folder named after the running test, removed with all it holds when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    // A parameterised test's name holds a '/', which must not make a folder of its own.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '-';
    path_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(ProcessId()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 protected:
  ScratchDir() = default;
  std::filesystem::path path_;
};

// A fresh folder with a short name, for the tests that put Unix sockets in it (virtual controllers,
// the window's own): a socket's path holds at most 107 bytes, which a folder named after the test
// can use up by itself.
class ShortScratchDir : public ScratchDir {
 public:
  ShortScratchDir() {
#ifdef _WIN32
    // Windows has named pipes instead, whose names have room to spare: any fresh folder will do.
    std::random_device seed;
    do path_ = std::filesystem::temp_directory_path() / ("vt-" + std::to_string(seed()));
    while (!std::filesystem::create_directory(path_));
#else
    // Right under /tmp: $TMPDIR may be long.
    char name[] = "/tmp/vt-XXXXXX";
    if (!::mkdtemp(name)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = name;
#endif
  }
};

}  // namespace veltisp::testing
