// Test doubles for the update driver: an in-memory HID backend whose devices record what is
// written to them, stand-in chip steps, and a trace recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/veltisp_dlg.h"
#include "base/trace.h"
#include "link/hid.h"

namespace veltisp::app::testing {

class FakeDevice final : public link::HidDevice {
 public:
  explicit FakeDevice(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }
  link::IoResult Write(const uint8_t* report, size_t len, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_ || pulled_) return {link::IoStatus::Gone, 0, 0};
    writes_.emplace_back(report, report + len);
    return {link::IoStatus::Ok, len, 0};
  }
  // Waits (in real time) for a queued input report or for Shutdown.
  link::IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return shut_ || !inputs_.empty(); });
    --reads_waiting_;
    if (shut_) return {link::IoStatus::Gone, 0, 0};
    if (inputs_.empty()) return {link::IoStatus::TimedOut, 0, 0};
    auto in = inputs_.front();
    inputs_.pop_front();
    size_t n = std::min(cap, in.size());
    std::copy(in.begin(), in.begin() + static_cast<long>(n), buf);
    return {link::IoStatus::Ok, n, 0};
  }
  void Shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
    cv_.notify_all();
  }
  bool IsShut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shut_;
  }
  bool HungUp() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return shut_ || pulled_;
  }
  // The controller pulled out, before any notice of it is handled: the device says it hung up, and
  // what is written fails.
  void PullOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    pulled_ = true;
  }
  std::vector<std::vector<uint8_t>> Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  // Blocks the test until some thread is waiting in Read.
  void AwaitReader() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return reads_waiting_ > 0; });
  }

 private:
  std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool shut_ = false;
  bool pulled_ = false;
  int reads_waiting_ = 0;
  std::vector<std::vector<uint8_t>> writes_;
  std::deque<std::vector<uint8_t>> inputs_;
};

class FakeBackend final : public link::HidBackend {
 public:
  struct Entry {
    link::DeviceInfo info;
    bool openable = true;
  };
  void Add(std::string path, uint16_t vid = link::kControllerVendorId,
           uint16_t pid = link::kControllerProductId, bool openable = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry e;
    e.info.path = std::move(path);
    e.info.vendorId = vid;
    e.info.productId = pid;
    e.openable = openable;
    entries_.push_back(e);
  }
  void RemoveAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  std::vector<link::DeviceInfo> Enumerate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<link::DeviceInfo> out;
    for (auto& e : entries_) out.push_back(e.info);
    return out;
  }
  std::shared_ptr<link::HidDevice> Open(const std::string& path, link::OpenFailure* f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_) {
      if (e.info.path != path) continue;
      if (!e.openable) {
        if (f) f->error = 13;
        return nullptr;
      }
      auto d = std::make_shared<FakeDevice>(path);
      opened_.push_back(d);
      return d;
    }
    if (f) f->error = 2;
    return nullptr;
  }
  std::string ArrivalMatchKey() const override { return "1D79-1234-"; }
  std::string StartNotices(std::function<void(const link::DeviceNotice&)> sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
    return "test notices";
  }
  void StopNotices() override {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = nullptr;
  }
  // Stands for the system's HID stack when set: what a test-firmware build must not write to.
  bool ReachesRealControllers() const override { return realControllers; }
  bool realControllers = false;
  std::shared_ptr<FakeDevice> LastOpened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_.empty() ? nullptr : opened_.back();
  }
  size_t OpenCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<FakeDevice>> opened_;
  std::function<void(const link::DeviceNotice&)> sink_;
};

// Chip steps with chosen answers. ProgramFlash may instead read one report through the command's
// port, which blocks until the device goes away: a stand-in for an update in the middle of its
// work. One is made for each update command (Factory).
class FakeSteps final : public UpdateSteps {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<uint8_t> families;
    std::vector<size_t> blockCounts;
    void Add(std::string c) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(std::move(c));
    }
    size_t Count() {
      std::lock_guard<std::mutex> lock(mutex);
      return calls.size();
    }
  };
  struct Script {
    bool chipOk = true;
    int programResult = 0;
    bool readThrough = false;   // ProgramFlash first waits for one report
    std::vector<int> percents;  // ProgramFlash shows these percentages, then
    bool complete = false;      // the end of the image
  };
  FakeSteps(std::shared_ptr<Log> log, Script script, btflash::ReportPort& port, btflash::FlashDisplay& display)
      : log_(std::move(log)), script_(std::move(script)), port_(port), display_(display) {}
  // The driver's steps for every command: these, with `script`.
  static CVeltISPDlg::StepsFactory Factory(std::shared_ptr<Log> log, Script script) {
    return [log, script](btflash::ReportPort& port, btflash::FlashDisplay& display) -> std::unique_ptr<UpdateSteps> {
      return std::make_unique<FakeSteps>(log, script, port, display);
    };
  }
  static CVeltISPDlg::StepsFactory Factory(std::shared_ptr<Log> log, bool chipOk, int programResult,
                                           bool readThrough = false) {
    Script script;
    script.chipOk = chipOk;
    script.programResult = programResult;
    script.readThrough = readThrough;
    return Factory(std::move(log), std::move(script));
  }
  Status CheckChipFamily(uint8_t family) override {
    log_->Add("check");
    log_->families.push_back(family);
    return script_.chipOk ? Status::Ok() : Status(ErrorKind::kRefused, "chip rejected");
  }
  btflash::ProgramOutcome ProgramFlash(std::span<const btflash::LodBlock> blocks) override {
    log_->Add("program");
    log_->blockCounts.push_back(blocks.size());
    for (int p : script_.percents) display_.ShowProgress(p);
    if (script_.complete) display_.ShowCompleted();
    if (script_.readThrough) {
      btflash::Report r{};
      if (!port_.ReadReport(r).ok()) return Outcome(-3);
    }
    return Outcome(script_.programResult);
  }
  std::optional<uint32_t> ChipId() const override { return 0x58560000u; }

 private:
  static btflash::ProgramOutcome Outcome(int result) {
    if (result == 0) return {};
    return {static_cast<btflash::ProgramResult>(result), Status(ErrorKind::kIo, "programming failed")};
  }

  std::shared_ptr<Log> log_;
  Script script_;
  btflash::ReportPort& port_;
  btflash::FlashDisplay& display_;
};

class TraceRecorder {
 public:
  TraceRecorder() {
    id_ = AttachTraceDestination([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keep the text only: drop the time of day and the line end.
      std::string t = line;
      if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0) t.resize(t.size() - 2);
      if (t.size() >= 11 && t[t.size() - 1] == ')' && t[t.size() - 11] == ' ') t.resize(t.size() - 11);
      lines_.push_back(t);
    });
  }
  ~TraceRecorder() { DetachTraceDestination(id_); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& text) const {
    for (auto& l : Lines())
      if (l == text) return true;
    return false;
  }
  // Position of the first line equal to `text`, or -1.
  int IndexOf(const std::string& text) const {
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == text) return static_cast<int>(i);
    return -1;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  int id_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace veltisp::app::testing
