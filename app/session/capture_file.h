// A capture: every report of a conversation with a controller, one line each, "> " and the bytes
// the tool wrote or "< " and the bytes it read (two upper-case hex digits, a space between), a
// line "! gone" where the controller was pulled out, and lines starting with "#" that a reader
// skips. veltisp-emu --replay plays it back as the controller.
//
// It is written either as plain text (update --capture FILE) or gzip-compressed (the captures the
// programs keep of every update in their state folder). A write that fails (a full disk) does not
// stop the update: the first error is kept and told by Close().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace veltisp::app {

// A new gzip file at `path` (compression level `level`, 1 to 9): never an existing file, nor one
// reached through a symbolic link, and on POSIX systems the user's alone. The gzFile, or null with
// the system's reason in `why` (EEXIST in `error` when the name is taken).
void* CreateNewGzip(const std::string& path, int level, std::string& why, int* error = nullptr);

// A new file beside `path`, in the same folder, for writing what then takes `path`'s place whole
// (PutInPlace): its name in `tempPath`, its descriptor, or -1 with the system's reason in `why`.
// `mode` as open() takes it (the umask applies).
int CreateBeside(const std::string& path, int mode, std::string& tempPath, std::string& why);

// Renames `tempPath` to `path`: replacing a file there when `replace`, else never (EEXIST in
// `error` when the name is taken). Empty when done, else the system's reason.
std::string PutInPlace(const std::string& tempPath, const std::string& path, bool replace, int* error = nullptr);

// The time now in UTC, as strftime's `format` writes it.
std::string UtcNow(const char* format);

class CaptureFile {
 public:
  CaptureFile() = default;
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Whether `path` may take a capture, without touching it: a regular file or none yet. Anything
  // else may block the update where no one can end it (a FIFO nobody reads holds open() and every
  // write, a terminal can stop a background process). Empty when it may, else why not.
  static std::string Check(const std::string& path);
  // Plain text for a path a person named (Check first). It is written under a new name beside it
  // and takes the name, replacing what was there, only when Close() finds it complete: a command
  // that stops before that leaves an earlier file as it was. Empty when open, else why not.
  std::string Open(const std::string& path);
  // gzip, at a new name in a folder the program keeps: never an existing file, nor one reached
  // through a symbolic link. After `maxTextBytes` of lines the capture says it stops there and
  // takes no more (0: no bound). Empty when open, else why not.
  std::string Create(const std::string& path, uint64_t maxTextBytes);

  bool IsOpen() const;
  // "# " and `text`, which must hold no line end.
  void Comment(const std::string& text);
  void Record(bool written, const uint8_t* data, size_t len);
  void RecordGone();
  // What is written so far reaches the file even if the program then dies (a compressed capture
  // holds back what it has not compressed yet).
  void Flush();
  // Flushes and closes the file; answers the first write error, or empty when all was written.
  // A plain capture then takes its name; one that was not written whole is removed instead. A
  // plain capture never closed (the command stopped first) is removed by the destructor.
  std::string Close();

 private:
  void Put(const std::string& line);  // mutex_ held

  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  void* gz_ = nullptr;  // gzFile, kept out of this header
  std::string error_;
  std::string tempPath_;   // a plain capture's name while it is written
  std::string finalPath_;  // and the one it takes when complete
  uint64_t textBytes_ = 0;
  uint64_t maxTextBytes_ = 0;
  bool full_ = false;
};

}  // namespace veltisp::app
