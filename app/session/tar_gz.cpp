#include "app/session/tar_gz.h"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/session/capture_file.h"
#include "base/utf8_path.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace veltisp::app {
namespace {

gzFile Gz(void* gz) { return static_cast<gzFile>(gz); }

// `value` in octal, right-aligned in `width` - 1 digits and a NUL, as ustar fields are.
void Octal(char* field, size_t width, uint64_t value) {
  field[width - 1] = '\0';
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

}  // namespace

TarGzWriter::~TarGzWriter() {
  // Never closed: the archive is not whole, and takes no name.
  if (gz_ && error_.empty()) error_ = "the archive was not finished";
  Close();
}

std::string TarGzWriter::Create(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(path), ec)))
    return path + " exists already; name a file that does not";
  // Written under a name of its own beside `path`, which it takes only when complete: an error or
  // a signal on the way leaves nothing under `path` that looks like a whole archive.
  std::string temp, why;
  const int fd = CreateBeside(path, 0600, temp, why);
  if (fd < 0) return "cannot make " + path + ": " + why;
  gz_ = gzdopen(fd, "wb9");
  if (!gz_) {
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    std::filesystem::remove(PathFromUtf8(temp), ec);
    return "cannot make " + path + ": out of memory";
  }
  path_ = path;
  tempPath_ = temp;
  return {};
}

void TarGzWriter::Write(const void* data, size_t len) {
  if (!gz_ || !error_.empty() || len == 0) return;
  if (gzwrite(Gz(gz_), data, static_cast<unsigned>(len)) != static_cast<int>(len)) {
    int code = 0;
    const char* message = gzerror(Gz(gz_), &code);
    error_ = code == Z_ERRNO ? std::strerror(errno) : message;
  }
}

void TarGzWriter::Add(std::string_view name, std::string_view contents, int64_t mtime) {
  if (name.empty()) {
    if (error_.empty()) error_ = "the archive cannot hold a file without a name";
    return;
  }
  if (name.size() > 100) {
    // A longer name goes first as the contents of a record of its own, as GNU tar writes it; tar,
    // bsdtar and Windows' tar.exe read it, and a reader that does not shows a cut name.
    std::string longName(name);
    longName.push_back('\0');
    WriteEntry("././@LongLink", 'L', longName, mtime);
    name = name.substr(0, 100);
  }
  WriteEntry(name, '0', contents, mtime);
}

void TarGzWriter::WriteEntry(std::string_view name, char type, std::string_view contents, int64_t mtime) {
  std::array<char, 512> header{};
  std::memcpy(header.data(), name.data(), name.size());
  Octal(header.data() + 100, 8, 0644);                                  // mode
  Octal(header.data() + 108, 8, 0);                                     // uid
  Octal(header.data() + 116, 8, 0);                                     // gid
  Octal(header.data() + 124, 12, contents.size());                      // size
  Octal(header.data() + 136, 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));  // mtime
  header[156] = type;                                                   // '0': a regular file
  std::memcpy(header.data() + 257, "ustar", 6);                         // magic, NUL-ended
  std::memcpy(header.data() + 263, "00", 2);                            // version
  // The checksum is counted with its own field as blanks.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  header[155] = ' ';
  Write(header.data(), header.size());
  Write(contents.data(), contents.size());
  static const std::array<char, 512> zeros{};
  if (const size_t rest = contents.size() % 512; rest != 0) Write(zeros.data(), 512 - rest);
}

std::string TarGzWriter::Close() {
  if (!gz_) return error_;
  // Two empty blocks end a tar archive.
  static const std::array<char, 1024> end{};
  Write(end.data(), end.size());
  const int closed = gzclose(Gz(gz_));
  gz_ = nullptr;
  if (error_.empty() && closed != Z_OK) error_ = closed == Z_ERRNO ? std::strerror(errno) : "cannot finish the compression";
  if (error_.empty()) {
    int taken = 0;
    if (std::string why = PutInPlace(tempPath_, path_, false, &taken); !why.empty())
      error_ = taken == EEXIST ? path_ + " was made by someone else meanwhile" : "cannot name it: " + why;
  }
  if (!error_.empty()) {
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(tempPath_), ec);
  }
  return error_;
}

}  // namespace veltisp::app
