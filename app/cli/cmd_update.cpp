// veltisp-cli info and update: the update driver hosted in a terminal.
//
// `update` hosts the same session as the window: the driver is shown (worker, device notices, the
// first controller or the one named), Update is pressed, the worker runs the update command, and
// disconnecting sends the closing packet. The terminal follows the session's events: a progress
// bar on stderr when it is a terminal, and one JSON object on stdout with --json. The main thread
// plays the window's thread: it runs the session's tasks (device notices, events) until the
// command has ended. It never writes to the terminal itself while the update runs: the progress
// goes out from an output thread, so a paused terminal or a full pipe delays only what a person
// sees, never the handling of an unplug.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/cli/command_clock.h"
#include "app/cli/commands.h"
#include "app/cli/interrupts.h"
#include "app/cli/json.h"
#include "app/cli/outcome.h"
#include "app/session/capture_file.h"
#include "app/session/kept_captures.h"
#include "app/session/session.h"
#include "app/test_firmware.h"
#include "base/clock.h"
#include "base/output_queue.h"
#include "base/stop_signals.h"
#include "base/trace.h"
#include "btflash/host_monitor.h"
#include "btflash/lod.h"
#include "firmware/embedded_image.h"
#include "link/discovery.h"
#include "link/looking_notices.h"

namespace veltisp::cli {
namespace {

// The progress, drawn as one line on a terminal: the bar's position and the percentage. Runs on
// the main thread, from the session's events.
// Runs on the output thread (base/output_queue.h) while the update runs.
class ProgressLine {
 public:
  explicit ProgressLine(bool draw) : draw_(draw) {}
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Show(int percent) {
    if (!draw_ || finished_ || percent == last_) return;
    last_ = percent;
    Draw();
  }
  // The update has had no report for a while and waits at most `waitLeftMs` longer, or (0) the
  // reports flow again. On a terminal the bar's line says so, counting down, until then; elsewhere
  // one line on stderr each time it starts (`started`), so a log shows where the time went.
  void Waiting(uint32_t waitLeftMs, bool started) {
    if (finished_) return;
    if (!draw_) {
      if (started) std::fprintf(stderr, "veltisp-cli: %s\n", app::WaitingStatusLine(waitLeftMs).c_str());
      return;
    }
    waiting_ = waitLeftMs > 0 ? "  " + app::WaitingStatusLine(waitLeftMs) : std::string();
    Draw();
  }
  // Ends the bar's line so that what follows starts on a line of its own; the bar is not drawn
  // again.
  void Finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    finished_ = true;
  }

 private:
  void Draw() {
    std::string line = "\rUpdating " + ProgressBar(std::max(last_, 0), 40) + waiting_;
    // Blanks over what a longer line before left at its end.
    const size_t length = line.size();
    if (length < longest_) line.append(longest_ - length, ' ');
    longest_ = std::max(longest_, length);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  bool draw_;
  int last_ = -1;
  std::string waiting_;
  size_t longest_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
};

struct UpdateArgs {
  app::DeviceOptions device;
  bool json = false;
  bool all = false;  // update only
  std::string devicePath;
  std::string capturePath;
  bool noCapture = false;  // update only: keep no capture in the state folder
};

constexpr const char* kUpdateAbout =
    "Writes the firmware built into veltisp into the controller's Bluetooth chip.\n";

constexpr const char* kUpdateNotes =
    "Ctrl+C (SIGINT), SIGTERM or the terminal closing (SIGHUP) ends the update (with --all every\n"
    "one still running) as a failure, \"interrupted\", and lets go of the controller properly; run\n"
    "the update again to finish it.\n"
    "Exit status: 0 updated, 1 the update failed, 2 usage error or no controller,\n"
    "129 / 130 / 143 interrupted by SIGHUP / SIGINT / SIGTERM.\n";

// update --json, with what `code` and `error` hold; update --all and station point here for them.
constexpr const char* kUpdateJsonHelp =
    "print one JSON object on stdout: result, code, error, category, reason, chip_id (the chip's "
    "identification word as the text shows it, \"0x58560000\", or null when it was not read), "
    "kept_capture (the update's capture in the state folder, or null), and capture_error with --capture; {error, exit_status} when it cannot start. code is the programmer's result number "
    "(0, or -2 to -6 for a failure while programming) and null when the update failed before "
    "programming; error names the failure, null on success: the programmer's result "
    "(slot_wait_failed, chunk_failed, record_failed, image_refused, end_unconfirmed) or why it "
    "ended before (interrupted, refused, bad_image, chip_id_failed, chip_family, link_lost, "
    "not_started, permission, failed); category says what happened for a person (unplugged, "
    "not_answering, bad_answer, wrong_chip, interrupted, no_access, test_firmware, bad_image, "
    "not_connected, link_failed)";

constexpr const char* kInfoAbout =
    "Reads the chip's identification word and says whether the built-in firmware fits it.\n";

constexpr const char* kInfoNotes =
    "Exit status: 0 read, 1 the chip did not answer, 2 usage error or no controller.\n";

// What info and update need around the driver: the session, its user-interface queue and the
// capture.
struct Host {
  explicit Host(const app::DeviceOptions& devices) : clock(devices) {}
  CommandClock clock;
  app::TaskQueue queue;
  app::CaptureFile capture;
  std::unique_ptr<app::Session> session;  // last: gone, with its worker, before what it uses
};

// Opens the session and, for update, shows the driver (the worker and device notices start) the
// way the window's first showing does; then checks that a controller is connected. Answers an
// exit status when that fails.
std::optional<ExitStatus> Open(const UpdateArgs& args, Host& h, bool show) {
  // Only looked at here: nothing is written before the command's own checks have passed, and an
  // existing capture file is replaced only by a complete one (CaptureFile::Open).
  if (!args.capturePath.empty()) {
    if (std::string problem = app::CaptureFile::Check(args.capturePath); !problem.empty()) return UsageError(problem);
  }
  app::SessionSetup setup;
  setup.devices = args.device;
  setup.requiredDevicePath = args.devicePath;
  if (show) setup.captureFolder = KeptCaptureFolder(args.noCapture);
  auto opened = app::Session::Open(setup, h.clock, nullptr, h.queue.Poster());
  if (!opened.ok()) return UsageError(opened.status().message());
  h.session = std::move(opened).value();
  app::CVeltISPDlg& driver = h.session->Driver();
  // Before the controller is even opened: nothing of a test image may reach a real one. Where no
  // controller is attached at all, that is what a person needs to hear.
  if (show) {
    if (std::string refusal = driver.WriteRefusal(); !refusal.empty()) {
      bool attached = false;
      for (const link::DeviceInfo& controller : link::ListControllers(h.session->Backend()))
        attached = attached || args.devicePath.empty() || controller.path == args.devicePath;
      if (!attached)
        return UsageError(args.devicePath.empty() ? NoControllerMessage(false) : "no controller at " + args.devicePath);
      return UsageError("refused: " + refusal);
    }
  }
  // Before any device is opened: a capture that cannot be taken leaves nothing to undo.
  if (!args.capturePath.empty()) {
    if (std::string problem = h.capture.Open(args.capturePath); !problem.empty()) return UsageError(problem);
    h.session->TapReports([&h](bool w, const uint8_t* d, size_t n) { h.capture.Record(w, d, n); });
  }
  if (show) {
    driver.OnShowWindow();
  } else {
    driver.OnConnect();
  }
  if (!driver.IsConnected()) {
    if (!driver.OpenStatus().ok()) return UsageError(driver.OpenStatus().message());
    if (!args.devicePath.empty()) return UsageError("no controller at " + args.devicePath);
    return UsageError(NoControllerMessage(false));
  }
  return std::nullopt;
}

// Without the system's device notices an update runs on its link's own watch, and says so once.
void NoteHowUnplugsAreSeen(const app::CVeltISPDlg& driver, OutputQueue& output) {
  const std::string& source = driver.NoticeSource();
  if (!source.empty() && source != link::kLookingNoticeSource) return;
  const bool looking = !source.empty();
  output.Post([looking] {
    std::fprintf(stderr, "veltisp-cli: this system gives no device notices: an unplug is seen by the "
                         "controller's own link%s\n", looking ? ", and controllers are looked for every second" : "");
  });
}

// The update's result: one JSON document with --json, else one line on stdout.
void PrintUpdateResult(const ToldOutcome& told, const UpdateArgs& args, const std::string& captureError,
                       const std::string& kept) {
  if (args.json) {
    Json doc;
    AddOutcomeFields(doc, told);
    if (!args.capturePath.empty())
      doc["capture_error"] = captureError.empty() ? Json(nullptr) : Json(captureError);
    doc["kept_capture"] = kept.empty() ? Json(nullptr) : Json(kept);
    PrintJson(doc);
  } else if (told.outcome.success) {
    std::printf("Update complete: PASS\n");
  } else {
    std::printf("Update failed: %s\n", FailureText(told).c_str());
  }
}

ExitStatus RunUpdate(const UpdateArgs& args) {
  if (args.all) {
    if (!args.devicePath.empty()) return UsageError("--device and --all cannot be combined");
    if (!args.capturePath.empty()) return UsageError("--capture records one controller: not with --all");
    return RunUpdateAll(args.device, args.json, args.noCapture);
  }
  Host h(args.device);
  ProgressLine progress(!args.json && isatty(STDERR_FILENO));
  // The newest percentage: a redraw the output thread left out is made good by the next one.
  std::atomic<int> percent{0};
  OutputQueue output;  // after the line it draws: gone, and so drained, first
  auto redraw = [&] { output.Post([&] { progress.Show(percent.load()); }, true); };
  std::optional<app::UpdateOutcome> outcome;
  // Ctrl+C or a stop request: end the update the way a confirmed close of the window does, with
  // the closing packet, so the controller is let go of properly; the worker then ends the command.
  Interrupts interrupts([&h](int) {
    h.queue.Post([&h] {
      if (h.session) h.session->Driver().Disconnect();
    });
  });
  if (auto status = Open(args, h, true)) return *status;
  app::CVeltISPDlg& driver = h.session->Driver();
  NoteHowUnplugsAreSeen(driver, output);
  // On the main thread, as the queue runs; the driver ends every placed command exactly once.
  h.session->Listen([&](const app::DriverEvent& e) {
    if (e.kind == app::DriverEvent::Kind::Progress) {
      percent.store(e.percent);
      redraw();
    }
    if (e.kind == app::DriverEvent::Kind::Waiting) output.Post([&progress, w = e.waitLeftMs, s = e.waitStarted] { progress.Waiting(w, s); });
    if (e.kind == app::DriverEvent::Kind::Ended && !outcome) {
      outcome = e.outcome;
      // Let go of the controller that was updated, on its own connection, and close, before the
      // driver hears anything after the outcome: a controller plugged in meanwhile is never
      // connected, so it gets nothing of this run, not even a closing packet. A failed command is
      // held by the driver, which is the window's cue to ask for an unplug; here it ends the run.
      driver.Disconnect();
      driver.OnClose();
    }
  });
  if (interrupts.Received() == 0) {
    driver.OnUpdate();
    if (!driver.IsCommandPending()) return CommandError(ExitStatus::kUsage, "the update could not be started");
    // The line and its bar at once: the first percentage comes only when the first block is
    // written, and a controller that does not answer would leave the terminal blank till then.
    redraw();
    h.queue.RunUntil([&] { return outcome.has_value(); });
  }
  // The controller and the capture are done with before anything waits on the terminal.
  driver.Disconnect();
  driver.Shutdown();
  if (outcome && outcome->status.kind() == ErrorKind::kLinkLost && interrupts.Received() == 0)
    h.capture.RecordGone();
  // The kept capture is complete once the session is gone (the closing packet is its last report).
  const std::string kept = h.session->Recorder().LastCapture();
  const std::string notKept = h.session->Recorder().Problem();
  h.session.reset();
  const std::string captureError = args.capturePath.empty() ? std::string() : h.capture.Close();
  // Now the terminal may take its time: nothing is left to do but tell.
  output.Post([&progress] { progress.Finish(); });
  output.Drain();
  if (!notKept.empty())
    std::fprintf(stderr, "veltisp-cli: the update's capture is not kept: %s (--no-capture turns keeping off)\n",
                 notKept.c_str());
  if (!captureError.empty()) {
    std::fprintf(stderr, "veltisp-cli: the capture file %s is not written (a file there is left as it was): %s\n",
                 args.capturePath.c_str(), captureError.c_str());
  }

  // No outcome: interrupted before the update started.
  const int signal = interrupts.Received();
  const ToldOutcome told = Tell(outcome.value_or(app::UpdateOutcome{}), signal != 0);
  PrintUpdateResult(told, args, captureError, kept);
  if (!told.outcome.success && !kept.empty() && !args.json)
    std::fprintf(stderr, "veltisp-cli: the update's reports are kept in %s; veltisp-cli report bundles them "
                 "with the log for a bug report\n", kept.c_str());
  if (told.outcome.success) return ExitStatus::kDone;
  return signal != 0 ? InterruptedBy(signal) : ExitStatus::kFailed;
}

ExitStatus RunInfo(const UpdateArgs& args) {
  Host h(args.device);
  if (auto status = Open(args, h, false)) return *status;
  app::CVeltISPDlg& driver = h.session->Driver();

  // The family the built-in image needs, from its header.
  const Result<btflash::LodImage>& image = firmware::EmbeddedImage();

  // A single read outside the command slot, on this thread: the worker is not running.
  uint32_t word = 0;
  const Status read = btflash::HostMonitor(driver.Port(), h.clock).ReadTargetWord(btflash::kChipIdAddress, word);
  driver.Disconnect();
  driver.Shutdown();
  // The capture is complete once the session is gone.
  h.session.reset();
  if (std::string captureError = args.capturePath.empty() ? std::string() : h.capture.Close(); !captureError.empty()) {
    std::fprintf(stderr, "veltisp-cli: the capture file %s is not written (a file there is left as it was): %s\n",
                 args.capturePath.c_str(), captureError.c_str());
  }
  if (!read.ok()) {
    return CommandError(ExitStatus::kFailed, "the chip did not answer: " + read.message(),
                        Json{{"chip_id", nullptr},
                             {"chip_number", nullptr},
                             {"supported", false},
                             {"reason", read.message()}});
  }
  const bool supported = image.ok() && btflash::IsChipSupported(word, image->family);
  if (args.json) {
    PrintJson(Json{{"chip_id", ChipIdText(word)}, {"chip_number", word >> 16}, {"supported", supported}});
  } else {
    std::printf("Chip identification word: %s (chip number 0x%04" PRIX32 ")\n", ChipIdText(word).c_str(), word >> 16);
    std::printf("The built-in firmware %s this chip.\n", supported ? "fits" : "does not fit");
  }
  return ExitStatus::kDone;
}

// info and update record the reports the same way.
void AddCaptureOption(CLI::App& command, UpdateArgs& args) {
  command.add_option("--capture", args.capturePath,
                     "record every report written (>) and read (<) in FILE, a regular file (anything "
                     "else is refused); a write error is reported but does not fail the update")
      ->type_name("FILE");
}

}  // namespace

Command AddUpdateCommand(CLI::App& cli) {
  CLI::App* sub = cli.add_subcommand("update");
  auto args = std::make_shared<UpdateArgs>();
  sub->add_flag("--json", args->json, kUpdateJsonHelp);
  sub->add_option("--device", args->devicePath, "use the controller at PATH (see veltisp-cli list)")
      ->type_name("PATH");
  sub->add_flag("--all", args->all,
                "update every attached controller at the same time, each on its own link; each one's "
                "result line as soon as it has ended (on a terminal its progress line turns into it), "
                "then a summary; a failure's line names where its reports are kept; with --json one array of "
                "{path, serial, result, code, error, category, reason, chip_id, seconds, kept_capture} at "
                "the end (as for update --json). Exit status 0 only when every one succeeded, 1 when any "
                "failed, 2 when none is attached");
  AddCaptureOption(*sub, *args);
  AddNoCaptureOption(*sub, args->noCapture);
  AddAllowTestFirmwareOption(*sub, args->device);
  AddDeviceOptions(*sub, args->device);
  return {sub, "write the built-in firmware into the controller (--all: into every attached one at once)",
          kUpdateAbout, kUpdateNotes, [args] { return RunUpdate(*args); }, true};
}

Command AddInfoCommand(CLI::App& cli) {
  CLI::App* sub = cli.add_subcommand("info");
  auto args = std::make_shared<UpdateArgs>();
  sub->add_flag("--json", args->json,
                "print one JSON object: chip_id (the identification word as the text shows it, "
                "\"0x58560000\"), chip_number (a number), supported; when the chip did not answer "
                "chip_id and chip_number are null and reason says why; {error, exit_status} when it "
                "cannot start");
  sub->add_option("--device", args->devicePath, "use the controller at PATH (see veltisp-cli list)")
      ->type_name("PATH");
  AddCaptureOption(*sub, *args);
  AddDeviceOptions(*sub, args->device);
  return {sub, "read the chip's identification word", kInfoAbout, kInfoNotes,
          [args] { return RunInfo(*args); }, true};
}

}  // namespace veltisp::cli
