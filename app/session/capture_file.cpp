/*
 * Turns the reports of a conversation into lines of text and writes them to one file, plain or
 * gzip-compressed. Open() or Create() sets up one of two outputs, the recording calls format a
 * line and hand it to Put(), and Close() ends the output and answers the first error. A plain
 * capture grows under a temporary name and is renamed at the end, while a gzip capture is written
 * under its own name from the start. One mutex guards the handles, the byte count and the kept
 * error, so lines from different threads do not mix. The free functions make new files, rename
 * them and format the time.
 */
#include "app/session/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef VELTISP_NO_ZLIB
#include <zlib.h>
#endif

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/utf8_path.h"

namespace veltisp::app {
namespace {

#ifdef VELTISP_NO_ZLIB
// A build without zlib (the web page, which has no folder to keep captures in) writes plain
// captures only: CreateNewGzip refuses, so no capture here ever holds a gzip file and these
// stand-ins are never reached.
using gzFile = void*;
constexpr int Z_OK = 0, Z_ERRNO = -1, Z_SYNC_FLUSH = 2;
gzFile gzdopen(int, const char*) { return nullptr; }
int gzwrite(gzFile, const void*, unsigned) { return -1; }
int gzflush(gzFile, int) { return Z_ERRNO; }
int gzclose(gzFile) { return Z_ERRNO; }
const char* gzerror(gzFile, int* code) {
  if (code) *code = 0;
  return "this build writes no gzip files";
}
#endif

gzFile Gz(void* gz) { return static_cast<gzFile>(gz); }

std::string NotRegular(const std::string& path, std::filesystem::file_type type) {
  using Type = std::filesystem::file_type;
  const char* what = type == Type::fifo        ? "is a FIFO"
                     : type == Type::symlink   ? "is a symbolic link"
                     : type == Type::directory ? "is a directory"
                     : type == Type::character || type == Type::block ? "is a device"
                     : type == Type::socket                           ? "is a socket"
                                                                      : "is not a regular file";
  return "the capture file " + path + " " + what + ": --capture writes a regular file only";
}

}  // namespace

// A temporary name still set here means Close() never ran, so an error is planted to make Close()
// remove the part file instead of giving it the final name. The inner block releases the mutex
// first: Close() locks it again, and it is not recursive.
CaptureFile::~CaptureFile() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tempPath_.empty() && error_.empty()) error_ = "the command ended before the capture was complete";
  }
  Close();
}

std::string CaptureFile::Check(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path where = PathFromUtf8(path);
  // symlink_status looks at the link itself, so a link to a regular file is refused too. A name
  // that does not exist yet fails the exists() test below and passes.
  const std::filesystem::file_status found = std::filesystem::symlink_status(where, ec);
  if (std::filesystem::exists(found) && !std::filesystem::is_regular_file(found)) return NotRegular(path, found.type());
  if (where.filename().empty()) return NotRegular(path, std::filesystem::file_type::directory);
  const std::filesystem::path folder = where.parent_path();
  // A bare file name has an empty parent and means the current folder, so there is nothing to look
  // up.
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
    return "cannot write the capture file " + path + ": its folder does not exist";
  return {};
}

std::string CaptureFile::Open(const std::string& path) {
  if (std::string problem = Check(path); !problem.empty()) return problem;
  std::lock_guard<std::mutex> lock(mutex_);
  // A new file of our own, made here: no FIFO, device or link put at the name can hold it up, and
  // what is at the name stays as it was until the capture is complete.
  std::string temp, why;
  const int fd = CreateBeside(path, 0666, temp, why);
  if (fd < 0) return "cannot write the capture file " + path + ": " + why;
#ifdef _WIN32
  file_ = _fdopen(fd, "wb");
#else
  file_ = fdopen(fd, "w");
#endif
  if (!file_) {
    // Kept before the clean-up, whose calls may change errno.
    const int error = errno;
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(temp), ec);
    return "cannot write the capture file " + path + ": " + std::strerror(error);
  }
  // From here on a non-empty tempPath_ tells Close() that a file waits to be renamed or removed.
  tempPath_ = temp;
  finalPath_ = path;
  return {};
}

// Builds names such as "run.txt.4321-0.part" from the process id and a counter shared by the whole
// process, so two captures of one process differ. Only a taken name leads to another attempt, up
// to 100; a different error, such as a missing folder, ends the search at once.
int CreateBeside(const std::string& path, int mode, std::string& tempPath, std::string& why) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  (void)mode;
  const int pid = _getpid();
#else
  const int pid = static_cast<int>(getpid());
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = path + "." + std::to_string(pid) + "-" + std::to_string(counter++) + ".part";
#ifdef _WIN32
    const int fd = _wopen(PathFromUtf8(tempPath).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
#endif
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      why = std::strerror(errno);
      return -1;
    }
  }
  why = "no free name for a file beside it";
  return -1;
}

std::string PutInPlace(const std::string& tempPath, const std::string& path, bool replace, int* error) {
#ifdef _WIN32
  if (MoveFileExW(PathFromUtf8(tempPath).c_str(), PathFromUtf8(path).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
    return {};
  const DWORD code = GetLastError();
  const bool taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
  if (error) *error = taken ? EEXIST : EIO;
  return taken ? std::strerror(EEXIST) : "Windows error " + std::to_string(code);
#else
  int failed = 0;
  if (replace) {
    if (std::rename(tempPath.c_str(), path.c_str()) == 0) return {};
    failed = errno;
  } else if (link(tempPath.c_str(), path.c_str()) == 0) {
    // A hard link is made only under a free name, so nothing can be replaced in between.
    unlink(tempPath.c_str());
    return {};
  } else {
    failed = errno;
    if (failed != EEXIST) {
      // A file system without hard links: a look, then the rename.
      struct stat taken {};
      // lstat does not follow links, so a link whose target is gone still counts as a taken name.
      if (lstat(path.c_str(), &taken) == 0) {
        failed = EEXIST;
      } else if (std::rename(tempPath.c_str(), path.c_str()) == 0) {
        return {};
      } else {
        failed = errno;
      }
    }
  }
  if (error) *error = failed;
  return std::strerror(failed);
#endif
}

void* CreateNewGzip(const std::string& path, int level, std::string& why, int* error) {
#ifdef VELTISP_NO_ZLIB
  (void)path;
  (void)level;
  if (error) *error = ENOSYS;
  why = "this build writes no gzip files";
  return nullptr;
#endif
  // O_EXCL makes a new file or fails: a name planted in the folder (a link to a file elsewhere)
  // is never written through.
#ifdef _WIN32
  const int fd = _wopen(PathFromUtf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    if (error) *error = errno;
    why = std::strerror(errno);
    return nullptr;
  }
  // The level is held to one digit from 1 to 9: 6 gives "wb6", 0 gives "wb1" and 12 gives "wb9".
  const char mode[] = {'w', 'b', static_cast<char>('0' + (level < 1 ? 1 : level > 9 ? 9 : level)), '\0'};
  gzFile gz = gzdopen(fd, mode);
  // gzdopen takes over the descriptor only when it succeeds, so on failure it is closed here.
  if (!gz) {
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    if (error) *error = ENOMEM;
    why = "out of memory";
  }
  return gz;
}

std::string UtcNow(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[64];
  // strftime answers 0 when the text and its terminator do not fit in the 64 bytes, and the result
  // is then empty.
  return std::string(text, std::strftime(text, sizeof text, format, &utc));
}

// tempPath_ stays empty here, so Close() neither renames nor removes a gzip capture: after an
// error, what was written remains.
std::string CaptureFile::Create(const std::string& path, uint64_t maxTextBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  gz_ = CreateNewGzip(path, 6, why);
  if (!gz_) return "cannot make the capture " + path + ": " + why;
  maxTextBytes_ = maxTextBytes;
  return {};
}

// Stays true after a write error or a reached limit, until Close(); it does not say that lines are
// still being taken.
bool CaptureFile::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ || gz_;
}

// Lines are dropped silently when nothing is open, after the first error, and once the limit is
// reached, so callers need not check before recording.
void CaptureFile::Put(const std::string& line) {
  if ((!file_ && !gz_) || !error_.empty() || full_) return;
  // Counts text before compression. With a limit of 100 and 90 bytes held, a line of 10 still
  // fits, while one of 11 ends the capture, and a shorter line after it is not taken either.
  if (maxTextBytes_ > 0 && textBytes_ + line.size() > maxTextBytes_) {
    // Said once, so that a replay that runs out here is understood.
    full_ = true;
    const std::string note = "# the capture stops here: it holds " + std::to_string(textBytes_) + " bytes\n";
    if (gz_) gzwrite(Gz(gz_), note.data(), static_cast<unsigned>(note.size()));
    return;
  }
  textBytes_ += line.size();
  if (gz_) {
    // gzwrite answers the number of uncompressed bytes it took, so it compares with the line's
    // size, not with what reached the disk.
    if (gzwrite(Gz(gz_), line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
      int code = 0;
      const char* message = gzerror(Gz(gz_), &code);
      // Z_ERRNO means the system call failed and errno has the reason; otherwise zlib's own
      // message is used.
      error_ = code == Z_ERRNO ? std::strerror(errno) : message;
    }
  } else if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    error_ = std::strerror(errno);
  }
}

void CaptureFile::Comment(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Put("# " + text + "\n");
}

// Bytes 0A FF that were written become "> 0A FF" and a line end: 8 characters, the 2 + 3 * 2
// reserved. The line is built before locking, so the mutex is held only for the write.
void CaptureFile::Record(bool written, const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(2 + 3 * len);
  line.push_back(written ? '>' : '<');
  for (size_t i = 0; i < len; ++i) {
    line.push_back(' ');
    line.push_back(kDigits[data[i] >> 4]);
    line.push_back(kDigits[data[i] & 0x0F]);
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex_);
  Put(line);
}

void CaptureFile::RecordGone() {
  std::lock_guard<std::mutex> lock(mutex_);
  Put("! gone\n");
}

void CaptureFile::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_.empty()) return;
  if (gz_ && gzflush(Gz(gz_), Z_SYNC_FLUSH) != Z_OK) error_ = gzerror(Gz(gz_), nullptr);
  if (file_ && std::fflush(file_) != 0) error_ = std::strerror(errno);
}

// Closes the file before renaming or removing it, as Windows may refuse either on an open file. A
// second call finds nothing left to do and answers the same error, which lets the destructor call
// it again.
std::string CaptureFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    // Saved because fclose may overwrite errno; the message below uses it when the flush was what
    // failed.
    const int flushError = errno;
    const bool closed = std::fclose(file_) == 0;
    if (error_.empty() && (!flushed || !closed)) error_ = std::strerror(flushed ? errno : flushError);
    file_ = nullptr;
  }
  if (!tempPath_.empty()) {
    if (error_.empty()) {
      if (std::string why = PutInPlace(tempPath_, finalPath_, true); !why.empty()) error_ = "cannot name it: " + why;
    }
    // Tested anew rather than as an else, so that a failed rename also removes the part file.
    if (!error_.empty()) {
      std::error_code ec;
      std::filesystem::remove(PathFromUtf8(tempPath_), ec);
    }
    tempPath_.clear();
  }
  if (gz_) {
    const int closed = gzclose(Gz(gz_));
    // gzclose still has compressed data and the gzip trailer to write, so a full disk can first
    // show up here.
    if (error_.empty() && closed != Z_OK) error_ = closed == Z_ERRNO ? std::strerror(errno) : "cannot finish the compression";
    gz_ = nullptr;
  }
  return error_;
}

}  // namespace veltisp::app
