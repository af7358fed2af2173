#include "app/session/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef VELTISP_NO_ZLIB
#include <zlib.h>
#endif

#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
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

CaptureFile::~CaptureFile() { Close(); }

std::string CaptureFile::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  const std::filesystem::file_status found = std::filesystem::symlink_status(PathFromUtf8(path), ec);
  if (std::filesystem::exists(found) && !std::filesystem::is_regular_file(found)) return NotRegular(path, found.type());
#ifdef _WIN32
  file_ = _wfopen(PathFromUtf8(path).c_str(), L"w");
  if (!file_) return "cannot write the capture file " + path + ": " + std::strerror(errno);
#else
  // Non-blocking and not through a symbolic link, so that a FIFO or a device put there after the
  // look above is caught by fstat below instead of holding open().
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return NotRegular(path, std::filesystem::file_type::symlink);
    // A FIFO without a reader.
    if (error == ENXIO) return NotRegular(path, std::filesystem::file_type::fifo);
    return "cannot write the capture file " + path + ": " + std::strerror(error);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return NotRegular(path, std::filesystem::file_type::unknown);
  }
  // A regular file never waits for a reader; blocking writes keep stdio's error handling plain.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file_ = fdopen(fd, "w");
  if (!file_) {
    const int error = errno;
    close(fd);
    return "cannot write the capture file " + path + ": " + std::strerror(error);
  }
#endif
  return {};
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
  const char mode[] = {'w', 'b', static_cast<char>('0' + (level < 1 ? 1 : level > 9 ? 9 : level)), '\0'};
  gzFile gz = gzdopen(fd, mode);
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
  return std::string(text, std::strftime(text, sizeof text, format, &utc));
}

std::string CaptureFile::Create(const std::string& path, uint64_t maxTextBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  gz_ = CreateNewGzip(path, 6, why);
  if (!gz_) return "cannot make the capture " + path + ": " + why;
  maxTextBytes_ = maxTextBytes;
  return {};
}

bool CaptureFile::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ || gz_;
}

void CaptureFile::Put(const std::string& line) {
  if ((!file_ && !gz_) || !error_.empty() || full_) return;
  if (maxTextBytes_ > 0 && textBytes_ + line.size() > maxTextBytes_) {
    // Said once, so that a replay that runs out here is understood.
    full_ = true;
    const std::string note = "# the capture stops here: it holds " + std::to_string(textBytes_) + " bytes\n";
    if (gz_) gzwrite(Gz(gz_), note.data(), static_cast<unsigned>(note.size()));
    return;
  }
  textBytes_ += line.size();
  if (gz_) {
    if (gzwrite(Gz(gz_), line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
      int code = 0;
      const char* message = gzerror(Gz(gz_), &code);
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

std::string CaptureFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    const int flushError = errno;
    const bool closed = std::fclose(file_) == 0;
    if (error_.empty() && (!flushed || !closed)) error_ = std::strerror(flushed ? errno : flushError);
    file_ = nullptr;
  }
  if (gz_) {
    const int closed = gzclose(Gz(gz_));
    if (error_.empty() && closed != Z_OK) error_ = closed == Z_ERRNO ? std::strerror(errno) : "cannot finish the compression";
    gz_ = nullptr;
  }
  return error_;
}

}  // namespace veltisp::app
