// veltisp-cli info and update: the update driver hosted in a terminal.
//
// `update` runs the same CVeltISPDlg as the window: connect to the first controller (or the one
// named), press Update, let the worker run the update command, then disconnect, which sends the
// closing packet. The terminal stands in for the window: a progress bar on stderr when it is a
// terminal, and one JSON object on stdout with --json. The main thread plays the window's thread:
// it carries out device notices posted to it while the worker runs.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/cli/commands.h"
#include "app/cli/device_options.h"
#include "app/cli/json.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "base/stop_signals.h"
#include "base/trace.h"
#include "btflash/host_monitor.h"
#include "btflash/lod.h"
#include "firmware/embedded_image.h"

namespace veltisp::cli {
namespace {

// The window, drawn as one line on a terminal: the progress bar's position and the percentage.
class TerminalControls final : public app::Controls {
 public:
  explicit TerminalControls(bool draw) : draw_(draw) {}
  ~TerminalControls() override { Finish(); }

  void Show(int, bool) override {}
  void Enable(int, bool) override {}
  void SetText(int, std::string_view) override {}
  void SetDescription(int, std::string_view) override {}
  void SetPicture(int, int) override {}
  void SetProgressRange(int, int, int) override {}
  void SetProgress(int id, int position) override {
    if (id != app::kIdcProgress) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (position == last_ || finished_) return;
    last_ = position;
    if (!draw_ || (position == 0 && !drawn_)) return;
    constexpr int kWidth = 40;
    int filled = position * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\rUpdating [%s] %3d%%", bar.c_str(), position);
    std::fflush(stderr);
    drawn_ = true;
  }
  void SetTitle(std::string_view) override {}
  void BringToFront() override {}
  void Beep() override {}
  void RefreshCursor() override {}
  void MessageBox(std::string_view text, std::string_view caption) override {
    Finish();
    std::fprintf(stderr, "veltisp-cli: %.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
  }
  // Ends the bar's line so that what follows starts on a line of its own; the bar is not drawn
  // again (disconnecting puts the window's bar back to 0, which the terminal need not show).
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    finished_ = true;
  }

 private:
  bool draw_;
  std::mutex mutex_;
  int last_ = -1;
  bool drawn_ = false;
  bool finished_ = false;
};

// Tasks for the main thread, which stands in for the window's thread.
class MainThreadQueue {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs posted tasks until `done` answers true (checked after every wake-up).
  void RunUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      if (done()) return;
      cv_.wait(lock);
    }
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Writes every report to a file: ">" written, "<" read, then the bytes in upper-case hex. A write
// that fails (a full disk) does not stop the update: the first error is kept and told at the end.
class Capture {
 public:
  bool Open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
  }
  ~Capture() { Close(); }
  void Record(bool written, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_ || !error_.empty()) return;
    bool ok = std::fputc(written ? '>' : '<', file_) != EOF;
    for (size_t i = 0; ok && i < len; ++i) ok = std::fprintf(file_, " %02X", data[i]) > 0;
    ok = ok && std::fputc('\n', file_) != EOF;
    if (!ok) error_ = std::strerror(errno);
  }
  // Flushes and closes the file; answers the first write error, or empty when all was written.
  std::string Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
      const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
      const int flushError = errno;
      const bool closed = std::fclose(file_) == 0;
      if (error_.empty() && (!flushed || !closed)) error_ = std::strerror(flushed ? errno : flushError);
      file_ = nullptr;
    }
    return error_;
  }

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::string error_;
};

// SIGINT and SIGTERM while an update runs: a watcher thread hands the first one to `onSignal`,
// which posts the real work to the main thread.
class Interrupts {
 public:
  explicit Interrupts(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (signals_.Ready()) watcher_ = std::thread([this] { Watch(); });
  }
  ~Interrupts() {
    if (!watcher_.joinable()) return;
    signals_.WakeReader();
    watcher_.join();
  }
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  // The first signal received, or 0.
  int Received() const { return received_.load(); }

 private:
  void Watch() {
    for (;;) {
      char c = 0;
      const ssize_t n = read(signals_.ReadFd(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      int none = 0;
      if (received_.compare_exchange_strong(none, c)) onSignal_(c);
    }
  }

  StopSignals signals_;
  std::function<void(int)> onSignal_;
  std::thread watcher_;
  std::atomic<int> received_{0};
};

struct UpdateArgs {
  DeviceOptions device;
  bool json = false;
  std::string devicePath;
  std::string capturePath;
};

const char* kUpdateHelp =
    "usage: veltisp-cli update [--json] [--device PATH] [--capture FILE] [--virtual DIR | --simulate]\n"
    "Writes the firmware built into veltisp into the controller's Bluetooth chip.\n"
    "  --json          print one JSON object on stdout: result, code, reason, chip_id (and\n"
    "                  capture_error with --capture); {error, exit_status} when it cannot start\n"
    "  --device PATH   use the controller at PATH (see veltisp-cli list)\n"
    "  --capture FILE  record every report written (>) and read (<) in FILE; a write error is\n"
    "                  reported but does not fail the update\n"
    "Ctrl+C (SIGINT) or SIGTERM ends the update as a failure, \"interrupted\", and lets go of the\n"
    "controller properly; run the update again to finish it.\n"
    "Exit status: 0 updated, 1 the update failed, 2 usage error or no controller,\n"
    "130 / 143 interrupted by SIGINT / SIGTERM.\n";

const char* kInfoHelp =
    "usage: veltisp-cli info [--json] [--device PATH] [--capture FILE] [--virtual DIR | --simulate]\n"
    "Reads the chip's identification word and says whether the built-in firmware fits it.\n"
    "Exit status: 0 read, 1 the chip did not answer, 2 usage error or no controller.\n";

// Parses the options of info and update; answers an exit status when the command should end.
std::optional<int> ParseUpdateArgs(const Args& args, const char* help, UpdateArgs& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& dest) {
      if (i + 1 >= args.size()) return false;
      dest = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(help, stdout);
      return 0;
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "--device") {
      if (!value(out.devicePath)) return UsageError("--device needs a path");
    } else if (a == "--capture") {
      if (!value(out.capturePath)) return UsageError("--capture needs a file name");
    } else {
      int used = ParseDeviceOption(args, i, out.device);
      if (used < 0) return 2;
      if (used == 0) return UsageError("unknown option '" + a + "'");
      i += static_cast<size_t>(used) - 1;
    }
  }
  return std::nullopt;
}

// What a command needs around the driver: the devices, the capture and the terminal.
struct Session {
  RealClock clock;
  std::unique_ptr<SimulatedDevices> simulated;
  std::unique_ptr<link::HidBackend> backend;
  Capture capture;
  std::unique_ptr<TerminalControls> controls;
  std::unique_ptr<app::CVeltISPDlg> dlg;
  MainThreadQueue queue;
};

// Opens the devices and connects; answers an exit status when that fails.
std::optional<int> Connect(const UpdateArgs& args, Session& s, bool drawProgress) {
  if (!OpenDevices(args.device, s.clock, s.simulated, s.backend)) return 2;
  if (!args.capturePath.empty() && !s.capture.Open(args.capturePath))
    return UsageError("cannot write the capture file " + args.capturePath + ": " + std::strerror(errno));
  s.controls = std::make_unique<TerminalControls>(drawProgress);
  s.dlg = std::make_unique<app::CVeltISPDlg>(*s.controls, *s.backend, s.clock);
  if (!args.capturePath.empty())
    s.dlg->Transport().SetCapture([&s](bool w, const uint8_t* d, size_t n) { s.capture.Record(w, d, n); });
  if (!args.devicePath.empty()) s.dlg->SetRequiredDevicePath(args.devicePath);
  s.dlg->SetUiPoster([&s](std::function<void()> task) { s.queue.Post(std::move(task)); });
  s.dlg->OnConnect();
  if (!s.dlg->IsConnected()) {
    if (!s.dlg->OpenProblem().empty()) return UsageError(s.dlg->OpenProblem());
    if (!args.devicePath.empty()) return UsageError("no controller at " + args.devicePath);
    return UsageError(
        "no controller found. Hold the controller in its update mode while plugging in the USB "
        "cable (see veltisp-cli list).");
  }
  return std::nullopt;
}

// The update's result: one JSON document with --json, else one line on stdout.
void PrintUpdateResult(const app::UpdateOutcome& o, const UpdateArgs& args,
                       const std::string& captureError) {
  if (args.json) {
    Json doc;
    doc["result"] = o.success ? "success" : "failure";
    doc["code"] = o.code ? Json(*o.code) : Json(nullptr);
    doc["reason"] = o.reason;
    doc["chip_id"] = o.chipId ? Json(*o.chipId) : Json(nullptr);
    if (!args.capturePath.empty())
      doc["capture_error"] = captureError.empty() ? Json(nullptr) : Json(captureError);
    PrintJson(doc);
  } else if (o.success) {
    std::printf("Update complete: PASS\n");
  } else {
    std::printf("Update failed: %s\n", o.reason.empty() ? "no reason given" : o.reason.c_str());
  }
}

}  // namespace

int RunUpdate(const Args& argv) {
  UpdateArgs args;
  if (auto status = ParseUpdateArgs(argv, kUpdateHelp, args)) return *status;
  Session s;
  const bool draw = !args.json && isatty(STDERR_FILENO);

  std::mutex mutex;
  std::optional<app::UpdateOutcome> outcome;
  // Ctrl+C or a stop request: end the update the way a confirmed close of the window does, with
  // the closing packet, so the controller is let go of properly; the worker then ends the command.
  Interrupts interrupts([&s](int) {
    s.queue.Post([&s] {
      if (s.dlg) s.dlg->Disconnect();
    });
  });
  if (auto status = Connect(args, s, draw)) return *status;

  s.dlg->SetCommandEndedCallback([&](const app::UpdateOutcome& o) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!outcome) outcome = o;
    }
    s.queue.Wake();
  });
  s.dlg->StartWorker();
  s.dlg->StartNotices();
  if (interrupts.Received() == 0) {
    s.dlg->OnUpdate();
    if (!s.dlg->IsCommandPending()) {
      s.dlg->Shutdown();
      return CommandError(2, "the update could not be started");
    }
    // Until the command ends, which the driver guarantees on every path (the worker ends it, or
    // Disconnect does when the controller went away before the worker took it). A failed command
    // is put back and held by the driver, which is the window's cue to ask for an unplug; here
    // it simply ends the run.
    s.queue.RunUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return outcome.has_value();
    });
  }
  s.controls->Finish();
  s.dlg->Disconnect();
  s.dlg->Shutdown();
  const std::string captureError = args.capturePath.empty() ? std::string() : s.capture.Close();
  if (!captureError.empty()) {
    std::fprintf(stderr, "veltisp-cli: the capture file %s is incomplete: %s\n",
                 args.capturePath.c_str(), captureError.c_str());
  }

  // No outcome: interrupted before the update started.
  app::UpdateOutcome o = outcome.value_or(app::UpdateOutcome{});
  const int signal = interrupts.Received();
  // A failure the signal caused is told as what it was; an update that had ended is told as is.
  if (signal != 0 && !o.success) {
    o.reason = "interrupted";
    o.code.reset();
  }
  PrintUpdateResult(o, args, captureError);
  if (signal != 0 && !o.success) return 128 + signal;
  return o.success ? 0 : 1;
}

int RunInfo(const Args& argv) {
  UpdateArgs args;
  if (auto status = ParseUpdateArgs(argv, kInfoHelp, args)) return *status;
  Session s;
  if (auto status = Connect(args, s, false)) return *status;

  // The family the built-in image needs, from its header.
  const btflash::LodLines& image = firmware::EmbeddedLodImage();
  btflash::LodImage lod;
  const bool headerOk = btflash::ParseLodHeader(image, btflash::MeasureLodImage(image), lod);

  // A single read outside the command slot, on this thread: the worker is not running.
  btflash::HostMonitor monitor(*s.dlg, s.clock);
  uint32_t word = 0;
  const bool read = monitor.ReadTargetWord(btflash::kChipIdAddress, word);
  s.dlg->Disconnect();
  s.dlg->Shutdown();
  if (!read) {
    std::fprintf(stderr, "veltisp-cli: the chip did not answer: %s\n", monitor.LastError().c_str());
    if (args.json) {
      PrintJson(Json{{"chip_id", nullptr},
                     {"chip_number", nullptr},
                     {"supported", false},
                     {"reason", monitor.LastError()}});
    }
    return 1;
  }
  const bool supported = headerOk && btflash::IsChipSupported(word, lod.family);
  if (args.json) {
    PrintJson(Json{{"chip_id", word}, {"chip_number", word >> 16}, {"supported", supported}});
  } else {
    std::printf("Chip identification word: 0x%08" PRIX32 " (chip number 0x%04" PRIX32 ")\n", word, word >> 16);
    std::printf("The built-in firmware %s this chip.\n", supported ? "fits" : "does not fit");
  }
  return 0;
}

}  // namespace veltisp::cli
