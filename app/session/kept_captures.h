// Every update leaves its capture behind in the program's state folder, so that a person whose
// update failed has the controller's side of the story to send with a bug report without having
// thought of --capture beforehand, and a maintainer can replay it (veltisp-emu --replay).
//
// The state folder is $XDG_STATE_HOME/veltisp (~/.local/state/veltisp) on Linux and
// %LOCALAPPDATA%\veltisp on Windows; it holds the programs' shared log and the folder "captures".
// Each capture is gzip-compressed and named after the moment its update started (UTC), so the
// names sort oldest first; the capture of an update that did not pass gets "-failed" before its
// ending once it is closed. A failed controller is the one whose capture someone will ask for,
// maybe days and many updates later, so the two kinds are kept apart: after each update only the
// newest kCapturesKept of the passed ones stay, within kCapturesMaxBytes together, and the newest
// kFailedCapturesKept of the failed ones, within kFailedCapturesMaxBytes (the newest capture of
// all always stays). A capture holds the reports, when its update started and how it ended:
// nothing about the person.
//
// VELTISP_NO_CAPTURE=1 (or --no-capture) keeps none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/session/capture_file.h"

namespace veltisp::app {

struct UpdateOutcome;

inline constexpr size_t kCapturesKept = 10;
inline constexpr uint64_t kCapturesMaxBytes = 32ull << 20;  // on disk, compressed
inline constexpr size_t kFailedCapturesKept = 100;
inline constexpr uint64_t kFailedCapturesMaxBytes = 128ull << 20;
// One update's capture takes no more text than this (about a fifth of it on disk).
inline constexpr uint64_t kCaptureMaxTextBytes = 64ull << 20;

// The program's state folder, or empty when the system names none (no HOME, no LOCALAPPDATA).
std::string StateFolder();
// The captures' folder in `stateFolder`.
std::string CaptureFolder(const std::string& stateFolder);
// The log every program of the tool appends to, veltisp.log in the state folder; empty when the
// system names no state folder.
std::string LogFilePath();
// VELTISP_NO_CAPTURE says yes: 1, true, yes or on, in any case (anything else keeps captures).
bool CapturesTurnedOff();

struct KeptCapture {
  std::string path;
  std::string name;
  uint64_t bytes = 0;
  bool failed = false;  // the update did not pass (its name says so)
};
// The captures in `folder`, newest first: regular files named as the programs name them, nothing
// else (a link or a file put there by hand is not one).
std::vector<KeptCapture> ListKeptCaptures(const std::string& folder);
// How many captures of one kind stay, and how many bytes they may take together.
struct CaptureBudget {
  size_t kept;
  uint64_t maxBytes;
};
// Removes, of the passed and of the failed captures each, those beyond the newest `kept` of their
// kind and the older ones while the kept ones of their kind together pass `maxBytes`. The newest
// capture of all stays whatever its size.
void PruneKeptCaptures(const std::string& folder, CaptureBudget passed = {kCapturesKept, kCapturesMaxBytes},
                       CaptureBudget failed = {kFailedCapturesKept, kFailedCapturesMaxBytes});

// Keeps the capture of each update one session runs: a new file when an update starts (the
// driver's "updating" state, raised on the worker before its first report), the reports until the
// next update starts or the session ends (the closing packet among them), then pruning. A report
// tap (update --capture FILE) hears every report too. Every member is safe from any thread.
class UpdateRecorder {
 public:
  using ReportTap = std::function<void(bool written, const uint8_t* data, size_t len)>;

  // `folder` empty: no capture is kept, the tap alone hears the reports.
  explicit UpdateRecorder(std::string folder);
  ~UpdateRecorder();
  UpdateRecorder(const UpdateRecorder&) = delete;
  UpdateRecorder& operator=(const UpdateRecorder&) = delete;

  void SetTap(ReportTap tap);
  void Report(bool written, const uint8_t* data, size_t len);
  void Started();
  void Ended(const UpdateOutcome& outcome);
  // The controller has gone quiet: what is recorded so far goes to the disk.
  void Quiet();
  // Ends the capture in progress and prunes.
  void Close();

  // The newest capture this recorder started (empty before the first), by the name it has once
  // closed (an update that did not pass is renamed then), and the first reason one could not be
  // kept (empty when none).
  std::string LastCapture() const;
  std::string Problem() const;

 private:
  void CloseCurrent();  // mutex_ held

  mutable std::mutex mutex_;
  std::string folder_;
  ReportTap tap_;
  CaptureFile file_;
  bool recording_ = false;
  // The update ended with the link lost and no closing packet went out since it started: unless
  // a report is written after all, the controller was pulled out, and the capture ends with
  // "! gone" so that a replay pulls its controller out there too.
  bool goneAtEnd_ = false;
  bool closedByHost_ = false;  // the closing packet went out during this update
  bool passed_ = false;        // the update ended and passed: its capture keeps its name
  std::string recordingPath_;  // where the capture in progress is written
  std::string last_;
  std::string problem_;
};

}  // namespace veltisp::app
