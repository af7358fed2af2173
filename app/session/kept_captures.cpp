#include "app/session/kept_captures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "app/failure_category.h"
#include "app/veltisp_dlg.h"
#include "base/trace.h"
#include "base/utf8_path.h"
#include "link/transport.h"

#ifdef _WIN32
#include "base/win32_text.h"
#endif

namespace veltisp::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "update-";
constexpr const char* kSuffix = ".cap.gz";
constexpr const char* kFailedMark = "-failed";

std::string Env(const char* name) {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(WideFromUtf8(name).c_str());
  return value ? Utf8FromWide(value) : std::string();
#else
  const char* value = std::getenv(name);
  return value ? value : "";
#endif
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsCaptureName(const std::string& name) {
  const std::string prefix = kPrefix, suffix = kSuffix;
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         EndsWith(name, suffix);
}

bool IsFailedCaptureName(const std::string& name) { return EndsWith(name, std::string(kFailedMark) + kSuffix); }

// "update-...-1.cap.gz" becomes "update-...-1-failed.cap.gz", in the same folder.
std::string FailedCapturePath(const std::string& path) {
  const std::string suffix = kSuffix;
  return path.substr(0, path.size() - suffix.size()) + kFailedMark + suffix;
}

// "update-20261217-104500-123-4242-1.cap.gz": the moment in UTC to the millisecond, then the
// process and a count of its captures, so that the controllers of one station, and two programs
// started together, never share a name.
std::string NewCaptureName() {
  static std::atomic<unsigned> count{0};
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
  const long pid = static_cast<long>(_getpid());
#else
  gmtime_r(&seconds, &utc);
  const long pid = static_cast<long>(getpid());
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  char name[96];
  std::snprintf(name, sizeof name, "%s%s-%03d-%ld-%u%s", kPrefix, stamp, static_cast<int>(ms), pid,
                count.fetch_add(1) + 1, kSuffix);
  return name;
}

// Makes the captures' folder when it is missing, private to the user as the state folder is, and
// refuses one that is a link or someone else's: the names made in it must stay the user's own.
std::string PrepareFolder(const std::string& folder) {
  const fs::path path = PathFromUtf8(folder);
  std::error_code ec;
#ifndef _WIN32
  // Each missing folder on the way is made private; the state home's own rules ask as much.
  fs::path sofar;
  for (const auto& part : path) {
    sofar /= part;
    if (part == sofar.root_path() || part.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST && !fs::is_directory(sofar, ec))
      return "cannot make the capture folder " + sofar.string() + ": " + std::strerror(errno);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "cannot reach the capture folder " + folder + ": " + std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return "the capture folder " + folder + " is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return "the capture folder " + folder + " is not a folder";
  if (info.st_uid != ::geteuid()) return "the capture folder " + folder + " belongs to another user";
#else
  fs::create_directories(path, ec);
  if (!fs::is_directory(fs::symlink_status(path, ec))) return "cannot make the capture folder " + folder;
#endif
  return {};
}

}  // namespace

std::string StateFolder() {
#ifdef _WIN32
  const std::string local = Env("LOCALAPPDATA");
  return local.empty() ? std::string() : local + "\\veltisp";
#else
  std::string state = Env("XDG_STATE_HOME");
  // The base directory rules ignore a relative path.
  if (state.empty() || state[0] != '/') {
    const std::string home = Env("HOME");
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/veltisp";
#endif
}

std::string CaptureFolder(const std::string& stateFolder) {
#ifdef _WIN32
  return stateFolder + "\\captures";
#else
  return stateFolder + "/captures";
#endif
}

std::string LogFilePath() {
  const std::string state = StateFolder();
  if (state.empty()) return {};
#ifdef _WIN32
  return state + "\\veltisp.log";
#else
  return state + "/veltisp.log";
#endif
}

bool CapturesTurnedOff() {
  // Only a yes turns keeping off: "false" or "off" written by someone who meant to keep captures
  // must not lose them.
  std::string value = Env("VELTISP_NO_CAPTURE");
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::vector<KeptCapture> ListKeptCaptures(const std::string& folder) {
  std::vector<KeptCapture> found;
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statError;
    const fs::file_status status = it->symlink_status(statError);
    if (statError || !fs::is_regular_file(status)) continue;
    const fs::path& path = it->path();
    const auto name8 = path.filename().u8string();
    const std::string name(name8.begin(), name8.end());
    if (!IsCaptureName(name)) continue;
    const uint64_t bytes = it->file_size(statError);
    const auto path8 = path.u8string();
    found.push_back({std::string(path8.begin(), path8.end()), name, statError ? 0 : bytes, IsFailedCaptureName(name)});
  }
  std::sort(found.begin(), found.end(), [](const KeptCapture& a, const KeptCapture& b) { return a.name > b.name; });
  return found;
}

void PruneKeptCaptures(const std::string& folder, CaptureBudget passed, CaptureBudget failed) {
  struct Spent {
    size_t count = 0;
    uint64_t bytes = 0;
  } spent[2];
  bool newest = true;
  for (const KeptCapture& capture : ListKeptCaptures(folder)) {
    const CaptureBudget& budget = capture.failed ? failed : passed;
    Spent& kind = spent[capture.failed ? 1 : 0];
    kind.bytes += capture.bytes;
    ++kind.count;
    if (std::exchange(newest, false) || (kind.count <= budget.kept && kind.bytes <= budget.maxBytes)) continue;
    std::error_code ec;
    fs::remove(PathFromUtf8(capture.path), ec);
  }
}

UpdateRecorder::UpdateRecorder(std::string folder) : folder_(std::move(folder)) {}

UpdateRecorder::~UpdateRecorder() { Close(); }

void UpdateRecorder::SetTap(ReportTap tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  tap_ = std::move(tap);
}

void UpdateRecorder::Report(bool written, const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tap_) tap_(written, data, len);
  if (!recording_) return;
  if (written) {
    goneAtEnd_ = false;
    if (link::IsClosingPacket(data, len)) closedByHost_ = true;
  }
  file_.Record(written, data, len);
}

void UpdateRecorder::Started() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseCurrent();
  if (folder_.empty()) return;
  std::string problem = PrepareFolder(folder_);
  std::string path;
  if (problem.empty()) {
    const auto path8 = (PathFromUtf8(folder_) / PathFromUtf8(NewCaptureName())).u8string();
    path.assign(path8.begin(), path8.end());
    problem = file_.Create(path, kCaptureMaxTextBytes);
  }
  if (!problem.empty()) {
    // Said once: the update goes on without it, and a station would say it for every controller.
    if (problem_.empty()) {
      problem_ = problem;
      TraceLine("No capture of the update is kept: " + problem);
    }
    return;
  }
  recording_ = true;
  closedByHost_ = false;
  goneAtEnd_ = false;
  // Until it has passed, an update counts as failed: one the program never saw end (it was
  // killed, the machine went down) is as much worth keeping.
  passed_ = false;
  recordingPath_ = path;
  last_ = FailedCapturePath(path);
  file_.Comment(std::string("veltisp ") + VELTISP_VERSION + ", an update started at " + UtcNow("%Y-%m-%dT%H:%M:%SZ"));
}

void UpdateRecorder::Ended(const UpdateOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recording_) return;
  passed_ = outcome.success;
  last_ = passed_ ? recordingPath_ : FailedCapturePath(recordingPath_);
  if (outcome.success) {
    file_.Comment("the update ended: PASS");
  } else {
    file_.Comment(std::string("the update failed (") + WordsOf(CategoryOf(outcome)).name + "): " + outcome.reason);
  }
  goneAtEnd_ = outcome.status.kind() == ErrorKind::kLinkLost && !closedByHost_;
  file_.Flush();
}

void UpdateRecorder::Quiet() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (recording_) file_.Flush();
}

void UpdateRecorder::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseCurrent();
}

void UpdateRecorder::CloseCurrent() {
  if (!recording_) return;
  recording_ = false;
  if (goneAtEnd_) file_.RecordGone();
  goneAtEnd_ = false;
  if (std::string error = file_.Close(); !error.empty()) {
    if (problem_.empty()) problem_ = "the capture " + recordingPath_ + " is incomplete: " + error;
    TraceLine("The capture " + recordingPath_ + " is incomplete: " + error);
  }
  // Renamed only now that it is closed: Windows renames no file that is open.
  if (last_ != recordingPath_) {
    std::error_code ec;
    fs::rename(PathFromUtf8(recordingPath_), PathFromUtf8(last_), ec);
    if (ec) {
      TraceLine("The capture " + recordingPath_ + " keeps its name: " + ec.message());
      last_ = recordingPath_;
    }
  }
  PruneKeptCaptures(folder_);
}

std::string UpdateRecorder::LastCapture() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

std::string UpdateRecorder::Problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

}  // namespace veltisp::app
