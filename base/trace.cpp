#include "base/trace.h"

#include "base/output_queue.h"

#include <time.h>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/utf8_path.h"

namespace veltisp {
namespace {

std::mutex g_traceMutex;
std::map<int, TraceDestination>& Destinations() {
  static std::map<int, TraceDestination> destinations;
  return destinations;
}
int g_nextTraceId = 1;

tm LocalTime(time_t when) {
  tm local{};
#ifdef _WIN32
  localtime_s(&local, &when);
#else
  localtime_r(&when, &local);
#endif
  return local;
}

std::string LocalTimeOfDay() {
  const tm local = LocalTime(time(nullptr));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string LocalDateAndTime() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  const tm local = LocalTime(seconds);
  char buf[96];  // room for any int in each field, which keeps the compiler's check quiet
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buf;
}

std::mutex g_programMutex;
std::string& ProgramName() {
  static std::string name;
  return name;
}

// The name of the program's file, without its folder or ".exe".
std::string ProgramFileName() {
#ifdef _WIN32
  wchar_t path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::u8string stem = std::filesystem::path(std::wstring(path, n)).stem().u8string();
  return std::string(stem.begin(), stem.end());
#else
  return program_invocation_short_name;
#endif
}

// "name[pid]" of this process: the name SetTraceProgram gave, else the program's file name.
std::string ProcessTag() {
#ifdef _WIN32
  const long pid = static_cast<long>(::_getpid());
#else
  const long pid = static_cast<long>(::getpid());
#endif
  std::lock_guard<std::mutex> lock(g_programMutex);
  std::string& name = ProgramName();
  if (name.empty()) name = ProgramFileName();
  return (name.empty() ? std::string("veltisp") : name) + "[" + std::to_string(pid) + "]";
}

// Puts the stamp before each line that starts a line in the file; a piece traced without its
// line end is continued, not stamped again, and a log is rotated only between whole lines.
class StampedLines {
 public:
  bool AtLineStart() const { return atLineStart_; }
  std::string Next(const std::string& line) {
    std::string out = atLineStart_ ? LogLineStamp() + line : line;
    if (!out.empty()) atLineStart_ = out.back() == '\n';
    return out;
  }

 private:
  bool atLineStart_ = true;
};

std::string WithoutCarriageReturns(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line)
    if (c != '\r') out.push_back(c);
  return out;
}

}  // namespace

void SetTraceProgram(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_programMutex);
  ProgramName() = std::string(name);
}

std::string LogLineStamp(std::string_view when) {
  std::string stamp = when.empty() ? LocalDateAndTime() : std::string(when);
  stamp += ' ';
  stamp += ProcessTag();
  stamp += ' ';
  return stamp;
}

std::string ComposeTraceLine(std::string_view text, bool with_time, bool with_line_end,
                             std::string_view hhmmss) {
  std::string line(text);
  if (with_time) {
    line += " (";
    line += hhmmss.empty() ? LocalTimeOfDay() : std::string(hhmmss);
    line += ")";
  }
  if (with_line_end) line += "\r\n";
  return line;
}

void TraceLine(std::string_view text, bool with_time, bool with_line_end) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  if (Destinations().empty()) return;
  const std::string line = ComposeTraceLine(text, with_time, with_line_end);
  for (auto& [id, destination] : Destinations()) destination(line);
}

int AttachTraceDestination(TraceDestination destination) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  int id = g_nextTraceId++;
  Destinations().emplace(id, std::move(destination));
  return id;
}

void DetachTraceDestination(int id) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  Destinations().erase(id);
}

int AttachStderrTrace() {
  // Every thread traces under one lock, so a write that waits on a paused terminal would hold up
  // the update and the handling of an unplug alike: the lines go out from a thread of their own.
  // At the end of the program whatever waits is written out.
  static OutputQueue output;
  return AttachTraceDestination([](const std::string& line) {
    output.Post([out = WithoutCarriageReturns(line)] {
      std::fwrite(out.data(), 1, out.size(), stderr);
      std::fflush(stderr);
    });
  });
}

namespace {

// Says once, on stderr, what became of the log when no caller is there to hear it.
void TellOnStderr(const std::string& sentence) {
  const std::string out = "veltisp: " + sentence + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string ErrorText(int err) { return std::error_code(err, std::generic_category()).message(); }

#ifndef _WIN32

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Makes the folders of `folder` that are missing, each private to the user, as the XDG base
// directories ask of the state home and as a log of device traffic deserves.
bool MakeFolders(const std::filesystem::path& folder, std::string& why) {
  std::filesystem::path sofar;
  for (const auto& part : folder) {
    sofar /= part;
    if (part == sofar.root_path() || part.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) == 0) continue;
    const int err = errno;
    // Some systems answer a folder that exists in a folder the user may not write with EACCES.
    struct stat entry {};
    if (err == EEXIST || (::stat(sofar.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode))) continue;
    why = "cannot make the log folder " + sofar.string() + ": " + ErrorText(err);
    return false;
  }
  return true;
}

// The log's folder, opened so that every later name is looked up in the very folder checked here.
Descriptor OpenLogFolder(const std::filesystem::path& folder, std::string& why) {
  if (!MakeFolders(folder, why)) return {};
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    const int err = errno;
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
      why = "the log folder " + folder.string() + " is a symbolic link; no log is written";
    else
      why = "cannot open the log folder " + folder.string() + ": " + ErrorText(err);
    return {};
  }
  struct stat info {};
  if (::fstat(dir.Get(), &info) != 0) {
    why = "cannot check the log folder " + folder.string() + ": " + ErrorText(errno);
    return {};
  }
  if (info.st_uid != ::geteuid()) {
    why = "the log folder " + folder.string() + " belongs to another user; no log is written";
    return {};
  }
  // A folder left by an older version, or made under a loose umask, becomes private too. Failing
  // that changes nothing about where the log goes, so it is no reason to stop.
  if ((info.st_mode & 07777) != 0700) ::fchmod(dir.Get(), 0700);
  return dir;
}

// Opens `name` in the folder `dir` for appending, refusing anything but a regular file of the
// user's with a single name. A symbolic link is never followed, a FIFO never waits for a reader,
// and another name of an outside file (a hard link) is not appended to.
Descriptor OpenLogFile(int dir, const std::string& name, const std::string& shownPath,
                       size_t& size, std::string& why) {
  Descriptor file(::openat(dir, name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0600));
  if (!file.Valid()) {
    const int err = errno;
    if (err == ELOOP)
      why = "the log " + shownPath + " is a symbolic link; no log is written";
    else if (err == ENXIO)
      why = "the log " + shownPath + " is a FIFO; no log is written";
    else
      why = "cannot open the log " + shownPath + ": " + ErrorText(err);
    return {};
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    why = "cannot check the log " + shownPath + ": " + ErrorText(errno);
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    why = "the log " + shownPath + " is not a regular file; no log is written";
    return {};
  }
  if (info.st_nlink != 1) {
    why = "the log " + shownPath + " has other names (hard links); no log is written";
    return {};
  }
  if (info.st_uid != ::geteuid()) {
    why = "the log " + shownPath + " belongs to another user; no log is written";
    return {};
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO; writes to the file block as usual.
  const int flags = ::fcntl(file.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
  if ((info.st_mode & 07777) != 0600) ::fchmod(file.Get(), 0600);
  size = static_cast<size_t>(info.st_size);
  return file;
}

struct FolderLog {
  Descriptor folder;
  Descriptor file;
  std::string folderPath;
  std::string name;
  size_t size = 0;
  size_t maxBytes = 0;
  bool toldRotationFailure = false;
  StampedLines stamps;

  std::string Shown(const std::string& leaf) const {
    return (std::filesystem::path(folderPath) / leaf).string();
  }

  // Moves the full log to name.1 and starts a new one, both inside the folder checked at the
  // start: a symbolic link planted at name.1 is replaced by the rename rather than written through.
  void Rotate() {
    const std::string rotated = name + ".1";
    if (::renameat(folder.Get(), name.c_str(), folder.Get(), rotated.c_str()) != 0) {
      const int err = errno;
      // Something that a file cannot replace (a folder, say) stands at name.1. Starting afresh in
      // the file already open keeps the log within its size without opening any other name.
      if (::ftruncate(file.Get(), 0) == 0) size = 0;
      if (!toldRotationFailure) {
        toldRotationFailure = true;
        TellOnStderr("cannot rotate the log to " + Shown(rotated) + ": " + ErrorText(err) +
                     "; the log starts afresh instead");
      }
      return;
    }
    std::string why;
    file = OpenLogFile(folder.Get(), name, Shown(name), size, why);
    if (!file.Valid()) TellOnStderr("the log stops: " + why);
  }

  void Append(const std::string& line) {
    if (!file.Valid()) return;
    const bool startsLine = stamps.AtLineStart();
    const std::string out = stamps.Next(line);
    if (startsLine && size > 0 && size + out.size() > maxBytes) Rotate();
    if (!file.Valid()) return;
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(file.Get(), out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A full disk loses lines but must not stop the program that is only tracing.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    size += done;
  }
};

int AttachFolderLog(const std::string& path, size_t max_bytes, std::string& why) {
  const std::filesystem::path p = PathFromUtf8(path);
  auto log = std::make_shared<FolderLog>();
  log->folderPath = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  log->name = p.filename().string();
  log->maxBytes = max_bytes;
  log->folder = OpenLogFolder(log->folderPath, why);
  if (!log->folder.Valid()) return -1;
  log->file = OpenLogFile(log->folder.Get(), log->name, path, log->size, why);
  if (!log->file.Valid()) return -1;
  return AttachTraceDestination(
      [log](const std::string& line) {
        log->Append(WithoutCarriageReturns(line));
      });
}

#else

int AttachWindowsLog(const std::string& path, size_t max_bytes, std::string& why) {
  std::error_code ec;
  const std::filesystem::path p = PathFromUtf8(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) {
    why = "cannot open the log " + path + ": " + ErrorText(errno);
    return -1;
  }
  struct FileState {
    std::FILE* file = nullptr;
    std::string path;
    size_t max_bytes = 0;
    StampedLines stamps;
    FileState() = default;
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    ~FileState() {
      if (file) std::fclose(file);
    }
  };
  auto state = std::make_shared<FileState>();
  state->file = f;
  state->path = path;
  state->max_bytes = max_bytes;
  return AttachTraceDestination([state](const std::string& line) {
    if (!state->file) return;
    const bool startsLine = state->stamps.AtLineStart();
    std::string out = state->stamps.Next(WithoutCarriageReturns(line));
    long size = std::ftell(state->file);
    if (startsLine && size >= 0 && static_cast<size_t>(size) + out.size() > state->max_bytes) {
      std::fclose(state->file);
      // Windows' rename() refuses to replace an existing file.
      std::remove((state->path + ".1").c_str());
      std::rename(state->path.c_str(), (state->path + ".1").c_str());
      state->file = std::fopen(state->path.c_str(), "ab");
      if (!state->file) return;
    }
    std::fwrite(out.data(), 1, out.size(), state->file);
    std::fflush(state->file);
  });
}

#endif

}  // namespace

int AttachFileTrace(const std::string& path, size_t max_bytes, std::string* why) {
  std::string reason;
#ifdef _WIN32
  const int id = AttachWindowsLog(path, max_bytes, reason);
#else
  const int id = AttachFolderLog(path, max_bytes, reason);
#endif
  if (id < 0) {
    if (why)
      *why = reason;
    else
      TellOnStderr(reason);
  }
  return id;
}

}  // namespace veltisp
