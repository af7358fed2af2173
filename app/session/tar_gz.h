// A gzip-compressed tar archive (POSIX ustar, with GNU tar's record before a name over 100 bytes),
// written entry by entry: what a report (app/session/report.h) hands to a person. tar, every
// archive manager and Windows 10's own tar.exe open it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltisp::app {

class TarGzWriter {
 public:
  TarGzWriter() = default;
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Makes `path`, which must not exist yet (an existing file is never replaced). It is written
  // under a name of its own beside `path` and takes `path` at Close() when complete. Empty when
  // made, else why not, for a person.
  std::string Create(const std::string& path);
  // A regular file `name` (of any length, folders separated by '/') holding `contents`, dated
  // `mtime` (seconds since 1970), readable by everyone and owned by nobody in particular.
  void Add(std::string_view name, std::string_view contents, int64_t mtime);
  // Ends the archive and gives it its name; answers the first error, or empty when all was
  // written. A failed archive is removed, so that nothing half-made is left to be sent.
  std::string Close();

 private:
  void WriteEntry(std::string_view name, char type, std::string_view contents, int64_t mtime);
  void Write(const void* data, size_t len);

  void* gz_ = nullptr;  // gzFile
  std::string path_;
  std::string tempPath_;
  std::string error_;
};

}  // namespace veltisp::app
