// The window program as a person or a session manager starts and stops it: a polite kill ends it
// even while a box waits for an answer over the window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using veltisp::testing::ReadFile;
using veltisp::testing::ShortScratchDir;
using namespace std::chrono_literals;

// The exit status of `pid` once it has ended within `limit`, or -1 (and the process killed).
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WindowProgram, SigtermEndsItWhileTheProjectFileBoxWaitsForAnAnswer) {
  const ShortScratchDir scratch;  // the runtime folder holds the window's socket
  const fs::path& state = scratch.path();
  fs::permissions(state, fs::perms::owner_all);  // a runtime folder is the user's alone
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=" + state.string(),
                                  "XDG_RUNTIME_DIR=" + state.string(), "HOME=" + state.string()};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Not a project file: the window asks the person to acknowledge that before anything else.
  std::string program = VELTISP_WINDOW_PROGRAM, notProject = "notes.txt";
  char* argv[] = {program.data(), notProject.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()));

  const fs::path log = state / "veltisp" / "veltisp.log";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ReadFile(log).find("PATH:notes.txt") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(std::string::npos, ReadFile(log).find("PATH:notes.txt")) << "the window never started";
  std::this_thread::sleep_for(300ms);  // the box is up by now

  kill(pid, SIGTERM);
  EXPECT_EQ(0, WaitFor(pid, 10s)) << "the window did not end on SIGTERM";
}

// Over ssh or in a script there is no display, and a window program that made its QApplication
// first would abort there: --help and --version must not need one.
TEST(WindowProgram, HelpAndVersionNeedNoDisplay) {
  const std::string version = std::string("veltisp ") + VELTISP_VERSION;
  const struct {
    const char* option;
    std::string firstLine;
  } cases[] = {{"--version", version},
               {"-v", version},
               {"--help", "Usage: veltisp [options] [project.isp]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    int out[2];
    ASSERT_EQ(0, pipe(out));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Only what any shell has: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELTISP_WINDOW_PROGRAM, option = c.option;
    char* argv[] = {program.data(), option.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string printed;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
    close(out[0]);
    EXPECT_EQ(0, WaitFor(pid, 10s));
    EXPECT_EQ(printed.substr(0, printed.find('\n')), c.firstLine) << printed;
  }
}

// Starts the window program with `args` in an environment of its own under `state`; its standard
// error goes to `err` when given.
pid_t StartWindow(const fs::path& state, std::vector<std::string> args,
                  const fs::path& err = {}) {
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=" + state.string(),
                                  "XDG_RUNTIME_DIR=" + state.string(), "HOME=" + state.string()};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VELTISP_WINDOW_PROGRAM;
  std::vector<char*> argv = {program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(0, started);
  return started == 0 ? pid : -1;
}

// Waits up to 20 s for `text` in the log; true when it came.
bool LogShows(const fs::path& log, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ReadFile(log).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One window per user: a second start calls the first to the front and ends without opening
// anything; the lock of a window that was killed does not keep the next one out. Every log line
// names its process, so the two starts can be told apart.
TEST(WindowProgram, ASecondStartBringsTheFirstToTheFrontAndEnds) {
  const ShortScratchDir scratch;  // the runtime folder holds the window's socket
  const fs::path& state = scratch.path();
  fs::permissions(state, fs::perms::owner_all);  // a runtime folder is the user's alone
  const fs::path log = state / "veltisp" / "veltisp.log";
  const auto tag = [](pid_t pid) { return "veltisp[" + std::to_string(pid) + "] "; };

  const pid_t first = StartWindow(state, {"--simulate"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(LogShows(log, tag(first) + "USB found!")) << ReadFile(log);

  const pid_t second = StartWindow(state, {"--simulate"}, state / "second.err");
  ASSERT_GT(second, 0);
  EXPECT_EQ(0, WaitFor(second, 10s));
  EXPECT_EQ(ReadFile(state / "second.err"),
            "veltisp: the window is already open; it was brought to the front\n");
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find(tag(first) + "Another start of veltisp: this window was brought to the front"),
            std::string::npos) << text;
  EXPECT_NE(text.find(tag(second) + "veltisp is already open (process " + std::to_string(first) +
                      "): its window was brought to the front, and this start ends"),
            std::string::npos) << text;
  // The second start never looked for a controller.
  EXPECT_EQ(text.find(tag(second) + "Searching USB..."), std::string::npos) << text;

  kill(first, SIGKILL);
  WaitFor(first, 10s);
  const pid_t third = StartWindow(state, {"--simulate"});
  ASSERT_GT(third, 0);
  EXPECT_TRUE(LogShows(log, tag(third) + "USB found!")) << ReadFile(log);
  kill(third, SIGTERM);
  EXPECT_EQ(0, WaitFor(third, 10s));
}

}  // namespace
