// veltisp-cli update --all and station: several controllers at once, each on its own session
// (driver, link and worker), hosted on the main thread.
//
// update --all updates every controller attached now and ends when all have ended. station waits
// for controllers and updates each as it arrives, until it is stopped. Both print each
// controller's result as soon as it has ended, so a slow controller holds back no other's; the
// terminal shows one progress line per controller while update --all runs, and that line turns
// into the controller's result line.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/cli/command_clock.h"
#include "app/cli/commands.h"
#include "app/cli/interrupts.h"
#include "app/cli/json.h"
#include "app/cli/outcome.h"
#include "app/session/fleet.h"
#include "app/test_firmware.h"
#include "firmware/embedded_image.h"
#include "base/clock.h"
#include "base/output_queue.h"
#include "link/discovery.h"
#include "link/looking_notices.h"

namespace veltisp::cli {
namespace {

std::string Label(const link::DeviceInfo& controller) {
  return controller.serial.empty() ? controller.path : controller.path + " (serial " + controller.serial + ")";
}

// One controller's result as told: its outcome after a signal, with where and how long, and where
// its update's reports are kept.
struct Told {
  link::DeviceInfo controller;
  ToldOutcome told;
  double seconds = 0;
  std::string keptCapture;
};

Told TellResult(const app::FleetResult& r, bool interrupted) {
  return {r.controller, Tell(r.outcome, interrupted), r.seconds, r.keptCapture};
}

Json ResultJson(const Told& r) {
  Json doc{{"path", r.controller.path}, {"serial", r.controller.serial}};
  AddOutcomeFields(doc, r.told);
  doc["seconds"] = static_cast<double>(static_cast<int64_t>(r.seconds * 10 + 0.5)) / 10;
  doc["kept_capture"] = r.keptCapture.empty() ? Json(nullptr) : Json(r.keptCapture);
  return doc;
}

// One line, also as the row of a progress block: a failure names where its reports are kept, for
// the bug report of that controller.
std::string ResultLine(const Told& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
  if (r.told.outcome.success) return "PASS  " + Label(r.controller) + "  " + seconds;
  std::string line = "FAIL  " + Label(r.controller) + "  " + seconds + ": " + FailureText(r.told);
  if (!r.keptCapture.empty()) line += "; its reports are kept in " + r.keptCapture;
  return line;
}

// Which controller a result is of, across replugs: its serial number, or its path without one.
std::string ControllerKey(const link::DeviceInfo& controller) {
  return controller.serial.empty() ? "path " + controller.path : "serial " + controller.serial;
}

// One progress line per controller on a terminal, redrawn in place as a block. Output thread only
// (base/output_queue.h): the main thread, which handles the controllers' unplugs, never waits on
// the terminal. Lines said while it is drawn (Say) go above it, and the block is drawn again below
// them.
class ProgressBlock {
 public:
  explicit ProgressBlock(bool draw) : draw_(draw) {}

  void Add(const link::DeviceInfo& controller) {
    rows_.push_back({controller.path, Label(controller), 0, "", ""});
    Draw();
  }
  // `percent` below 0 keeps the row's percentage (a failure shows where it stopped).
  void Set(const std::string& path, int percent, const std::string& end = "") {
    for (Row& row : rows_) {
      if (row.path != path) continue;
      if ((percent < 0 || row.percent == percent) && row.end == end) return;
      if (percent >= 0) row.percent = percent;
      row.end = end;
    }
    Draw();
  }
  // The row becomes `line`, for good: its controller has ended.
  void End(const std::string& path, const std::string& line) {
    for (Row& row : rows_)
      if (row.path == path) row.result = line;
    Draw();
  }
  // The row goes (its controller has ended and its result was said).
  void Remove(const std::string& path) {
    std::erase_if(rows_, [&](const Row& row) { return row.path == path; });
    Draw();
  }
  // Writes `line` to `out`: above the block while it is drawn, so the block stays the last lines.
  void Say(std::FILE* out, const std::string& line) {
    if (draw_ && drawn_) {
      // Up to the block's first line and clear it and all below.
      if (drawnRows_ > 0) std::fprintf(stderr, "\x1b[%zuA\r\x1b[J", drawnRows_);
      std::fflush(stderr);
      drawn_ = false;
    }
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    Draw();
  }
  // Leaves the block as it is and ends its lines; nothing is drawn after.
  void Finish() { draw_ = false; }

 private:
  struct Row {
    std::string path;
    std::string label;
    int percent;
    std::string end;
    std::string result;  // once it has ended, the whole line
  };
  void Draw() {
    if (!draw_) return;
    // Back to the block's first line, then every line again; what the last drawing had below
    // the new last line is cleared.
    if (drawn_ && drawnRows_ > 0) std::fprintf(stderr, "\x1b[%zuA", drawnRows_);
    for (const Row& row : rows_) {
      if (!row.result.empty()) {
        std::fprintf(stderr, "\r\x1b[K%s\n", row.result.c_str());
        continue;
      }
      std::fprintf(stderr, "\r\x1b[K%s %s %s\n", ProgressBar(row.percent, 30).c_str(), row.label.c_str(),
                   row.end.c_str());
    }
    if (rows_.size() < drawnRows_) std::fputs("\r\x1b[J", stderr);
    std::fflush(stderr);
    drawn_ = true;
    drawnRows_ = rows_.size();
  }

  bool draw_;
  bool drawn_ = false;
  size_t drawnRows_ = 0;
  std::vector<Row> rows_;
};

struct FleetHost {
  explicit FleetHost(const app::DeviceOptions& devices) : clock(devices) {}
  OutputQueue output;  // first: written out, and its thread ended, only after everything else
  CommandClock clock;
  app::TaskQueue queue;
  app::Devices devices;
  std::unique_ptr<app::Fleet> fleet;  // after the devices, and so gone before them
};

// `waits`: the station, which refuses a test build's real controllers before any is plugged in;
// update --all says first that it found none.
std::optional<ExitStatus> OpenFleet(const app::DeviceOptions& options, bool noCapture, bool waits, FleetHost& h) {
  if (Status opened = app::OpenDevices(options, h.clock, h.devices); !opened.ok()) {
    return UsageError(opened.message());
  }
  const std::string refusal =
      app::TestFirmwareRefusal(h.devices.backend->ReachesRealControllers(),
                               firmware::EmbeddedImageIsPlaceholder(), options.allowTestFirmware);
  if (!refusal.empty()) {
    if (!waits && link::ListControllers(*h.devices.backend).empty()) return UsageError(NoControllerMessage(true));
    return UsageError("refused: " + refusal);
  }
  h.fleet = std::make_unique<app::Fleet>(*h.devices.backend, h.clock, h.queue.Poster());
  h.fleet->SetTestFirmwareAllowed(options.allowTestFirmware);
  h.fleet->KeepCapturesIn(KeptCaptureFolder(noCapture));
  return std::nullopt;
}

constexpr const char* kStationAbout =
    "Waits for controllers and updates each one as it is plugged in, several at a time, until it\n"
    "is stopped. A controller is updated once for as long as it stays plugged in; unplug it and\n"
    "plug it in again to update it again.\n";

constexpr const char* kStationNotes =
    "Ctrl+C (SIGINT) or SIGTERM, once: no new update starts, and the station stops with a summary\n"
    "when the updates in progress have ended. A second one (either signal) interrupts them: each\n"
    "ends as a failure, \"interrupted\", and its controller is let go of properly; run the\n"
    "station again to finish them. The terminal closing (SIGHUP) interrupts them at once: nobody\n"
    "is left to send a second signal.\n"
    "Exit status: 0 stopped with no failed update, 1 stopped after a failed one, 2 usage error,\n"
    "129 / 130 / 143 updates interrupted by SIGHUP / a second SIGINT / a second SIGTERM.\n";

// A note for the person at the terminal, on stderr. On a terminal it starts by clearing its line:
// the terminal has just echoed "^C" there when a signal asked for it.
void Note(OutputQueue& output, ProgressBlock& progress, const std::string& text) {
  output.Post([&progress, text] {
    progress.Say(stderr, (isatty(STDERR_FILENO) ? "\r\x1b[Kveltisp-cli: " : "veltisp-cli: ") + text);
  });
}

// Without the system's device notices the controllers are looked for, and an unplug is seen by
// each controller's own link: said once.
void NoteHowControllersAreSeen(OutputQueue& output, ProgressBlock& progress, const std::string& source) {
  if (source == link::kLookingNoticeSource) {
    Note(output, progress, "this system gives no device notices: controllers are looked for every second, "
                           "and an unplug is seen by the controller's own link");
  }
}

ExitStatus RunStation(const app::DeviceOptions& options, bool json, bool noCapture) {
  FleetHost h(options);
  if (auto status = OpenFleet(options, noCapture, true, h)) return *status;
  app::Fleet& fleet = *h.fleet;
  // A person at a service desk sees each controller noticed, its update start and its progress;
  // a line for each result stays above the live lines.
  ProgressBlock progress(!json && isatty(STDERR_FILENO));
  OutputQueue& output = h.output;
  int done = 0, failed = 0, signals = 0;
  int interruptedBy = 0;  // the signal that interrupted the updates in progress, or 0
  bool interrupted = false;  // an update ended by that signal
  bool stopping = false;
  // Each controller's last result: a controller that failed and then passed after a replug is an
  // updated one.
  std::map<std::string, bool> passedBy;
  fleet.onEnded = [&](const app::FleetResult& ended) {
    const Told r = TellResult(ended, interruptedBy != 0);
    if (interruptedBy != 0 && !ended.outcome.success) interrupted = true;
    ++(r.told.outcome.success ? done : failed);
    passedBy[ControllerKey(ended.controller)] = r.told.outcome.success;
    std::string said;
    if (json) {
      Json line = ResultJson(r);
      line["done"] = done;
      line["failed"] = failed;
      said = JsonText(line);
      said.pop_back();  // Say ends the line
    } else {
      char counts[64];
      std::snprintf(counts, sizeof counts, "  [done %d, failed %d]", done, failed);
      said = ResultLine(r) + counts;
    }
    output.Post([&progress, path = ended.controller.path, said] {
      progress.Remove(path);
      progress.Say(stdout, said);
    });
  };
  fleet.onSeen = [&](const link::DeviceInfo& c) { Note(output, progress, "controller plugged in: " + Label(c)); };
  fleet.onUnplugged = [&](const std::string& path) { Note(output, progress, "controller unplugged: " + path); };
  fleet.onStarted = [&](const link::DeviceInfo& c) {
    Note(output, progress, "updating " + Label(c));
    output.Post([&progress, c] { progress.Add(c); });
  };
  fleet.onProgress = [&](const link::DeviceInfo& c, int percent) {
    output.Post([&progress, path = c.path, percent] { progress.Set(path, percent); }, true);
  };
  fleet.onWaiting = [&](const link::DeviceInfo& c, uint32_t waitLeftMs, bool started) {
    output.Post([&progress, path = c.path, waitLeftMs] {
      progress.Set(path, -1, waitLeftMs > 0 ? app::WaitingStatusLine(waitLeftMs) : "");
    });
    // Off a terminal one line when the wait starts, not one a second.
    if (started && !isatty(STDERR_FILENO))
      Note(output, progress, Label(c) + ": " + app::WaitingStatusLine(waitLeftMs));
  };
  fleet.onArrival = [&] {
    if (!stopping) fleet.StartAll();
  };
  Interrupts interrupts([&](int signal) {
    h.queue.Post([&, signal] {
      // The terminal closing leaves nobody to send a second signal: it interrupts at once.
      if (++signals > 1 || IsHangUp(signal)) {
        stopping = true;
        if (interruptedBy == 0 && fleet.Running() > 0) interruptedBy = signal;
        fleet.InterruptAll();
        return;
      }
      stopping = true;
      if (fleet.Running() > 0) {
        Note(output, progress, "stopping after the " + std::to_string(fleet.Running()) +
                                   " update(s) in progress (again to interrupt them)");
      } else {
        Note(output, progress, "stopping");
      }
    });
  });
  if (!fleet.WatchNotices()) return UsageError("cannot watch for controllers: this system gives no device notices");
  NoteHowControllersAreSeen(output, progress, fleet.NoticeSource());
  Note(output, progress, "waiting for controllers; Ctrl+C stops");
  fleet.StartAll();
  h.queue.RunUntil([&] { return stopping && fleet.Running() == 0; });
  output.Post([&progress] { progress.Finish(); });
  output.Drain();
  size_t controllersPassed = 0;
  for (const auto& [controller, passed] : passedBy) controllersPassed += passed ? 1 : 0;
  const size_t controllersFailed = passedBy.size() - controllersPassed;
  if (json) {
    PrintJson(Json{{"stopped", true},
                   {"done", done},
                   {"failed", failed},
                   {"controllers", passedBy.size()},
                   {"controllers_updated", controllersPassed},
                   {"controllers_failed", controllersFailed}});
  } else {
    std::printf("Station stopped: %zu controller(s): %zu updated, %zu failed (%d updates: %d passed, %d failed)\n",
                passedBy.size(), controllersPassed, controllersFailed, done + failed, done, failed);
  }
  if (interrupted) return InterruptedBy(interruptedBy);
  return failed > 0 ? ExitStatus::kFailed : ExitStatus::kDone;
}

}  // namespace

ExitStatus RunUpdateAll(const app::DeviceOptions& options, bool json, bool noCapture) {
  FleetHost h(options);
  if (auto status = OpenFleet(options, noCapture, false, h)) return *status;
  app::Fleet& fleet = *h.fleet;
  const bool drawBlock = !json && isatty(STDERR_FILENO);
  // Both on one terminal: each row of the block turns into its result line, and no second copy
  // follows. Otherwise (piped, redirected) one result line goes to stdout as each controller ends.
  const bool resultsInBlock = drawBlock && isatty(STDOUT_FILENO);
  ProgressBlock progress(drawBlock);
  OutputQueue& output = h.output;
  std::vector<Told> results;  // for --json, which prints one document at the end
  size_t ended = 0, failed = 0;
  int interruptedBy = 0;  // the signal whose InterruptAll has run, or 0
  bool interrupted = false;
  Interrupts interrupts([&](int signal) {
    h.queue.Post([&, signal] {
      if (interruptedBy == 0) interruptedBy = signal;
      fleet.InterruptAll();
    });
  });
  fleet.onProgress = [&](const link::DeviceInfo& c, int percent) {
    output.Post([&progress, path = c.path, percent] { progress.Set(path, percent); }, true);
  };
  fleet.onWaiting = [&](const link::DeviceInfo& c, uint32_t waitLeftMs, bool) {
    output.Post([&progress, path = c.path, waitLeftMs] {
      progress.Set(path, -1, waitLeftMs > 0 ? app::WaitingStatusLine(waitLeftMs) : "");
    });
  };
  fleet.onEnded = [&](const app::FleetResult& e) {
    Told r = TellResult(e, interruptedBy != 0);
    if (interruptedBy != 0 && !e.outcome.success) interrupted = true;
    ++ended;
    if (!r.told.outcome.success) ++failed;
    if (json) {
      results.push_back(std::move(r));
      return;
    }
    const std::string line = ResultLine(r);
    if (resultsInBlock) {
      output.Post([&progress, path = r.controller.path, line] { progress.End(path, line); });
      return;
    }
    output.Post([&progress, path = r.controller.path, success = r.told.outcome.success, line] {
      progress.Set(path, success ? 100 : -1, success ? "PASS" : "FAIL");
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
  };
  // A controller unplugged during its update then fails at once rather than at its next time-out.
  fleet.WatchNotices();
  NoteHowControllersAreSeen(output, progress, fleet.NoticeSource());
  for (const link::DeviceInfo& c : link::ListControllers(*h.devices.backend))
    output.Post([&progress, c] { progress.Add(c); });
  // Stopped before any update began: none starts, and the exit status still tells the signal.
  const bool stoppedFirst = interrupts.Received() != 0;
  if (!stoppedFirst && fleet.StartAll() == 0) {
    return UsageError(NoControllerMessage(true));
  }
  h.queue.RunUntil([&] { return fleet.Running() == 0; });
  output.Post([&progress] { progress.Finish(); });
  output.Drain();

  if (json) {
    std::sort(results.begin(), results.end(), [](const Told& a, const Told& b) {
      return a.controller.path < b.controller.path;
    });
    Json list = Json::array();
    for (const Told& r : results) list.push_back(ResultJson(r));
    PrintJson(list);
  } else {
    std::printf("%zu controller(s): %zu updated, %zu failed\n", ended, ended - failed, failed);
  }
  if (stoppedFirst) return InterruptedBy(interrupts.Received());
  if (interrupted) return InterruptedBy(interruptedBy);
  return failed > 0 ? ExitStatus::kFailed : ExitStatus::kDone;
}

Command AddStationCommand(CLI::App& cli) {
  CLI::App* sub = cli.add_subcommand("station");
  auto json = std::make_shared<bool>(false);
  auto device = std::make_shared<app::DeviceOptions>();
  sub->add_flag("--json", *json,
                "print one JSON object per result: path, serial, result, code, error, category, reason, chip_id, "
                "seconds, kept_capture, done, failed (as for update --json; done and failed count the "
                "updates so far); and {stopped, done, failed, controllers, controllers_updated, "
                "controllers_failed} at the end, where a controller counts by its last update");
  auto noCapture = std::make_shared<bool>(false);
  AddNoCaptureOption(*sub, *noCapture);
  AddAllowTestFirmwareOption(*sub, *device);
  AddDeviceOptions(*sub, *device);
  return {sub, "update controllers as they are plugged in, until stopped", kStationAbout, kStationNotes,
          [json, device, noCapture] { return RunStation(*device, *json, *noCapture); }, true};
}

}  // namespace veltisp::cli
