// The window's log in a folder that someone else may have planted names in: whatever stands at the
// log's path, at its rotated name or in place of its folder, no file outside the folder changes,
// nothing waits, and tracing goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/trace.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// What can stand at a path before the log wants it. The two symlinks and the hard link lead into
// the outside folder, a FIFO can make an open for writing wait, and a directory cannot be opened
// as a file at all.
enum class Plant { SymlinkToOutsideFile, DanglingSymlink, Fifo, FifoWithReader, Directory, HardLink };

// Labels the rounds of the loops below in failure messages. There is no default label, so a
// compiler that checks switches can point out a new enumerator without a text.
const char* Name(Plant plant) {
  switch (plant) {
    case Plant::SymlinkToOutsideFile: return "symlink to an outside file";
    case Plant::DanglingSymlink: return "dangling symlink";
    case Plant::Fifo: return "FIFO";
    case Plant::FifoWithReader: return "FIFO with a reader";
    case Plant::Directory: return "directory";
    case Plant::HardLink: return "hard link to an outside file";
  }
  return "?";
}

// The log's text without the stamp that starts each line, which must be there on every line.
std::string Unstamped(const std::string& text) {
  // Static, so the pattern is compiled once. It expects the name of the test program, which is
  // what a stamp carries while no other name is set, and the blank after the bracket belongs to
  // the stamp.
  static const std::regex stamp(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} veltisp_base_tests\[\d+\] )");
  std::string out;
  std::istringstream lines(text);
  // getline drops the line feed and the loop puts one back, so the result ends in a line feed even
  // if the last line of the text had none.
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
    out += m.suffix().str() + "\n";
  }
  return out;
}

// Uses lstat, so that a link would show its own mode and not its target's. The mask drops the file
// type and keeps the permission bits together with setuid, setgid and sticky.
unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Gives each test a scratch root with two sides: outside_, which holds one known file and must
// stay as it is, and state_, under which the log's folder belongs.
class TraceFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed before a test links to it or
  // reads it.
  void SetUp() override {
    fs::create_directories(outside_);
    std::ofstream(victim_, std::ios::binary) << kVictimText;
  }

  void TearDown() override {
    for (int fd : readers_) ::close(fd);
  }

  // Not part of SetUp, because some tests need the folder absent or a link in its place.
  void MakeFolder() { fs::create_directories(folder_); }

  // The parent of `at` must exist and `at` itself must not. A failed ASSERT leaves only this
  // helper, so the calling test goes on with the failure recorded.
  void PlantAt(const fs::path& at, Plant plant) {
    switch (plant) {
      case Plant::SymlinkToOutsideFile: fs::create_symlink(victim_, at); break;
      // An open that may create files would make the link's target appear, which
      // ExpectOutsideUnchanged looks for.
      case Plant::DanglingSymlink: fs::create_symlink(absentTarget_, at); break;
      case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Plant::FifoWithReader: {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        // Without O_NONBLOCK this open would wait for a writer. With the reader in place even a
        // non-blocking open for writing succeeds, so this case is not refused by the open failing;
        // the file's type has to be looked at.
        const int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        readers_.push_back(reader);
        break;
      }
      case Plant::Directory: fs::create_directory(at); break;
      case Plant::HardLink: fs::create_hard_link(victim_, at); break;
    }
  }

  // Runs `step` on another thread. Should it wait on a FIFO for a reader, a reader is opened for
  // it (and kept until the test ends, so that a write through it raises no SIGPIPE) and the test
  // fails instead of hanging.
  void WithinSeconds(const std::function<void()>& step, const fs::path& fifo) {
    // launch::async forces a real thread; a deferred step would not start until get() and the time
    // limit would mean nothing.
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
    ADD_FAILURE() << "waited on " << fifo;
    // Opening the read end releases a thread that is stuck opening the FIFO for writing, so that
    // the get() below can return.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) readers_.push_back(reader);
    done.get();
  }

  // Checks the known file's text, the dangling link's target and the folder's whole listing, so
  // that a file created under an unforeseen name is noticed too.
  void ExpectOutsideUnchanged() {
    EXPECT_EQ(ReadFile(victim_), kVictimText);
    // symlink_status does not follow links, so even a link standing at this path would count as
    // something created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(absentTarget_)));
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(outside_)) names.push_back(entry.path());
    EXPECT_EQ(names, std::vector<fs::path>{victim_});
  }

  static constexpr const char* kVictimText = "a file of the user's that the log must not reach\n";
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  const testing::ScratchDir root_{"veltisp-trace-file"};
  fs::path outside_ = root_ / "outside";
  fs::path victim_ = outside_ / "victim";
  fs::path absentTarget_ = outside_ / "created-through-a-link";
  fs::path state_ = root_ / "state";
  fs::path folder_ = state_ / "veltisp";
  fs::path log_ = folder_ / "veltisp.log";
  fs::path rotated_ = folder_ / "veltisp.log.1";
  // Read ends of FIFOs, owned by the fixture and closed in TearDown.
  std::vector<int> readers_;
};

TEST_F(TraceFileTest, NothingPlantedAtTheLogPathIsOpened) {
  for (Plant plant : {Plant::SymlinkToOutsideFile, Plant::DanglingSymlink, Plant::Fifo,
                      Plant::FifoWithReader, Plant::Directory, Plant::HardLink}) {
    SCOPED_TRACE(Name(plant));
    // remove_all deletes a planted link itself and not what it points to, so the outside file
    // survives from round to round.
    fs::remove_all(folder_);
    MakeFolder();
    PlantAt(log_, plant);
    // Zero counts as a success, so a step that never stored an id would fail the check below.
    int id = 0;
    std::string why;
    WithinSeconds([&] { id = AttachFileTrace(log_.string(), 1u << 20, &why); }, log_);
    // If the log was opened after all, it is detached at once, so that later lines and later
    // rounds do not write through it.
    if (id >= 0) DetachTraceDestination(id);
    EXPECT_LT(id, 0);
    EXPECT_NE(why.find(log_.string()), std::string::npos) << why;
    // With the log refused, a traced line must still go through without harm and without reaching
    // the outside folder.
    TraceLine("after the refusal", false, true);
    ExpectOutsideUnchanged();
  }
}

TEST_F(TraceFileTest, RefusalIsToldOnStderrWhenNoCallerAsks) {
  MakeFolder();
  PlantAt(log_, Plant::SymlinkToOutsideFile);
  ::testing::internal::CaptureStderr();
  // No string is passed for the reason, unlike in the test above, so the refusal has to appear on
  // stderr.
  const int id = AttachFileTrace(log_.string());
  const std::string told = ::testing::internal::GetCapturedStderr();
  if (id >= 0) DetachTraceDestination(id);
  EXPECT_LT(id, 0);
  EXPECT_EQ(told, "veltisp: the log " + log_.string() + " is a symbolic link; no log is written\n");
  ExpectOutsideUnchanged();
}

TEST_F(TraceFileTest, FoldersAreMadePrivateAndTheLogIsTheUsersAlone) {
  struct Case {
    const char* name;
    bool leftByOlderVersion;  // the folder and the log exist, readable by everyone
  } cases[] = {{"made now", false}, {"left by an older version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    // Several levels are missing at once in the first case, so the modes of the parents made on
    // the way can be checked as well.
    const fs::path deep = state_ / "a" / "b" / "veltisp";
    if (c.leftByOlderVersion) {
      fs::create_directories(deep);
      // Set outright, since the umask would otherwise decide the starting modes. Attaching must
      // then tighten 0755 to 0700 and the file's 0644 to 0600.
      fs::permissions(deep, fs::perms(0755));
      std::ofstream(deep / "veltisp.log") << "earlier line\n";
      fs::permissions(deep / "veltisp.log", fs::perms(0644));
    }
    const int id = AttachFileTrace((deep / "veltisp.log").string());
    ASSERT_GE(id, 0);
    TraceLine("kept private", false, true);
    DetachTraceDestination(id);
    EXPECT_EQ(Mode(deep), 0700u);
    EXPECT_EQ(Mode(deep / "veltisp.log"), 0600u);
    // In the other case the test made the parents itself, so their modes say nothing about the
    // log's code.
    if (!c.leftByOlderVersion) {
      EXPECT_EQ(Mode(state_), 0700u);
      EXPECT_EQ(Mode(state_ / "a" / "b"), 0700u);
    }
    const std::string text = ReadFile(deep / "veltisp.log");
    const std::string earlier = c.leftByOlderVersion ? "earlier line\n" : "";
    // An ASSERT, because the substr below throws when the text is shorter than the earlier line.
    // That line has no stamp and is cut off before Unstamped, which would reject it.
    ASSERT_EQ(text.substr(0, earlier.size()), earlier);
    EXPECT_EQ(Unstamped(text.substr(earlier.size())), "kept private\n");
  }
}

TEST_F(TraceFileTest, NoLogInAFolderThatIsALink) {
  fs::create_directories(state_);
  // The log's own name is not a link here; only its folder is. A check of the last path component
  // alone would let the log be created in outside_.
  fs::create_directory_symlink(outside_, folder_);
  std::string why;
  const int id = AttachFileTrace(log_.string(), 1u << 20, &why);
  if (id >= 0) DetachTraceDestination(id);
  EXPECT_LT(id, 0);
  EXPECT_EQ(why, "the log folder " + folder_.string() + " is a symbolic link; no log is written");
  ExpectOutsideUnchanged();
}

TEST_F(TraceFileTest, NoLogInAFolderOfAnotherUser) {
  // Root also passes the permission bits of a foreign folder, so the refusal must come from
  // comparing the owner, not from a failed open.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  MakeFolder();
  ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
  std::string why;
  const int id = AttachFileTrace(log_.string(), 1u << 20, &why);
  if (id >= 0) DetachTraceDestination(id);
  EXPECT_LT(id, 0);
  EXPECT_EQ(why, "the log folder " + folder_.string() + " belongs to another user; no log is written");
  EXPECT_FALSE(fs::exists(log_));
}

// Lines of 14 bytes after their stamp, in a log of four such lines: each fifth line rotates it.
const size_t kLineBytes = LogLineStamp().size() + 14;
// The 14 bytes are the 13 characters of "line number N" and a line feed.
const size_t kLogBytes = 4 * kLineBytes;

// Traces the numbers from `from` up to but not including `to`. The remainder keeps each line at
// one digit and so at equal length: number 12 is written as "line number 2".
void TraceNumberedLines(int from, int to) {
  for (int i = from; i < to; ++i) TraceLine("line number " + std::to_string(i % 10), false, true);
}

TEST_F(TraceFileTest, RotationReplacesWhatIsPlantedAtTheRotatedName) {
  struct Case {
    Plant plant;
    bool replaced;  // a file can take its place; a folder cannot
  } cases[] = {{Plant::SymlinkToOutsideFile, true},
               {Plant::DanglingSymlink, true},
               {Plant::Fifo, true},
               {Plant::FifoWithReader, true},
               {Plant::Directory, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.plant));
    fs::remove_all(folder_);
    const int id = AttachFileTrace(log_.string(), kLogBytes);
    ASSERT_GE(id, 0);
    // Planted after the log is open, so that it is the rotation that meets it.
    PlantAt(rotated_, c.plant);
    ::testing::internal::CaptureStderr();
    // Numbers 0 to 3 fill the log, and 4, 8 and 12 each rotate it. The rotated file ends up with 8
    // to 11, shown as 8, 9, 0, 1, and the log with 12 alone.
    WithinSeconds([] { TraceNumberedLines(0, 13); }, rotated_);
    const std::string told = ::testing::internal::GetCapturedStderr();
    DetachTraceDestination(id);

    ExpectOutsideUnchanged();
    // The limit holds even when the rotated name cannot be taken.
    EXPECT_LE(fs::file_size(log_), kLogBytes);
    const std::string current = ReadFile(log_);
    EXPECT_EQ(current.substr(current.size() - 14), "line number 2\n");
    if (c.replaced) {
      // Looks at the name itself: a link that was written through would still be a link here.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rotated_)));
      EXPECT_EQ(Unstamped(ReadFile(rotated_)), "line number 8\nline number 9\nline number 0\nline number 1\n");
      EXPECT_EQ(told, "");
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(rotated_)));
      // The full log must not have been moved into the planted folder either.
      EXPECT_TRUE(fs::is_empty(rotated_));
      // Said once, though the log was full three times.
      EXPECT_EQ(told, "veltisp: cannot rotate the log to " + rotated_.string() +
                          ": Is a directory; the log starts afresh instead\n");
    }
  }
}

TEST_F(TraceFileTest, RotationStaysInTheFolderOpenedEvenWhenItsPathIsRedirected) {
  const int id = AttachFileTrace(log_.string(), kLogBytes);
  ASSERT_GE(id, 0);
  TraceNumberedLines(0, 2);
  const fs::path moved = state_ / "veltisp-moved";
  fs::rename(folder_, moved);
  fs::create_directory_symlink(outside_, folder_);
  // Number 4 causes the first rotation and 8 the second, both after the swap. Renaming or opening
  // by the old path would now land in outside_, so the work has to go through the folder that was
  // opened.
  TraceNumberedLines(2, 9);
  DetachTraceDestination(id);

  ExpectOutsideUnchanged();
  EXPECT_EQ(Unstamped(ReadFile(moved / "veltisp.log.1")),
            "line number 4\nline number 5\nline number 6\nline number 7\n");
  EXPECT_EQ(Unstamped(ReadFile(moved / "veltisp.log")), "line number 8\n");
}

}  // namespace
}  // namespace veltisp
