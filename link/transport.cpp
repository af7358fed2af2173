// The report transport: bounded single-report writes and reads on the opened controller, the
// closing packet, and the counters that the trace and the closing packet use.
//
// Threads: WriteReport/ReadReport run on the worker; Attach, SendClosingPacket and Close run on the
// user-interface thread. The device pointer is copied under a mutex at the start of every call, so
// a Close() in the middle of an exchange never leaves the worker with a released device: the worker
// finishes on its copy, which Shutdown() has woken and made answer "gone".
#include "link/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/trace.h"

namespace veltisp::link {

std::string DescribeError(const IoResult& result) {
  const std::string words = !result.detail.empty() ? result.detail : std::string(std::strerror(result.error));
  return words + " (error " + std::to_string(result.error) + ")";
}

namespace {

void PutU32LE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

ReportTransport::ReportTransport(Clock& clock) : clock_(clock) {}

ReportTransport::~ReportTransport() { Close(); }

void ReportTransport::Attach(std::shared_ptr<HidDevice> device) {
  std::shared_ptr<HidDevice> previous;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    previous = std::move(device_);
    device_ = std::move(device);
  }
  if (previous) previous->Shutdown();
  present_.store(true, std::memory_order_release);
  closing_.store(false, std::memory_order_release);
}

bool ReportTransport::IsOpen() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return device_ != nullptr;
}

bool ReportTransport::IsUsable() const {
  return IsOpen() && !closing_.load(std::memory_order_acquire);
}

bool ReportTransport::Alive() const {
  if (!present_.load(std::memory_order_acquire) || closing_.load(std::memory_order_acquire)) return false;
  std::shared_ptr<HidDevice> device = Device();
  return device && !device->HungUp();
}

void ReportTransport::WatchHangUp(std::function<void()> lost) {
  if (std::shared_ptr<HidDevice> device = Device()) device->WatchHangUp(std::move(lost));
}

std::shared_ptr<HidDevice> ReportTransport::Device() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return device_;
}

std::shared_ptr<const ReportTransport::Capture> ReportTransport::CurrentCapture() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return capture_;
}

void ReportTransport::SetCapture(Capture capture) {
  auto shared = capture ? std::make_shared<const Capture>(std::move(capture)) : nullptr;
  std::lock_guard<std::mutex> lock(stateMutex_);
  capture_ = std::move(shared);
}

void ReportTransport::ResetCounters() {
  packetCounter_.store(1, std::memory_order_relaxed);
  writeCounter_.store(0, std::memory_order_relaxed);
}

Status ReportTransport::WriteLocked(HidDevice& device, const Report& report) {
  auto writeFailed = [&](ErrorKind kind, int error, std::string reason) {
    TraceWriteFailure(error);
    return Status(kind, "write: " + std::move(reason));
  };
  const IoResult r = device.Write(report.data(), report.size(), kWriteTimeoutMs);
  switch (r.status) {
    case IoStatus::Ok:
      if (r.bytes != kReportSize) {
        return writeFailed(ErrorKind::kIo, EIO, "only " + std::to_string(r.bytes) + " of 64 bytes were accepted");
      }
      writeCounter_.fetch_add(1, std::memory_order_relaxed);
      if (auto capture = CurrentCapture()) (*capture)(true, report.data(), report.size());
      return Status::Ok();
    case IoStatus::TimedOut:
      TraceLine("Timeout[Write PENDING]");
      return {ErrorKind::kTimedOut,
              "write: not accepted within " + std::to_string(kWriteTimeoutMs) + " ms"};
    case IoStatus::Gone:
      return writeFailed(ErrorKind::kLinkLost, r.error, "the device is gone: " + DescribeError(r));
    case IoStatus::Failed:
      break;
  }
  return writeFailed(ErrorKind::kIo, r.error, DescribeError(r));
}

Status ReportTransport::WriteReport(const Report& report) {
  std::shared_ptr<HidDevice> device = Device();
  std::lock_guard<std::mutex> lock(writeMutex_);
  // Looked at under the write lock: once the closing packet has started, nothing of the worker's
  // may follow it onto the wire.
  if (!device || closing_.load(std::memory_order_acquire)) {
    TraceWriteFailure(device ? ECANCELED : EBADF);
    return {ErrorKind::kLinkLost,
            device ? "write: the link is being closed" : "write: no device is open"};
  }
  return WriteLocked(*device, report);
}

Status ReportTransport::ReadReport(Report& report, uint32_t timeout) {
  report.fill(0);
  auto readFailed = [&](ErrorKind kind, int error, std::string reason) {
    TraceLine(std::to_string(readCounter_.load(std::memory_order_relaxed)) +
              "Failed to read data,error code:" + std::to_string(error));
    TraceIfExpected();
    return Status(kind, "read: " + std::move(reason));
  };
  std::shared_ptr<HidDevice> device = Device();
  if (!device) return readFailed(ErrorKind::kLinkLost, EBADF, "no device is open");

  const uint32_t start = clock_.TickMs();
  // Whatever the device sends that is not a report (nothing, an empty report) ends the wait once
  // the deadline has passed, so a device that keeps sending empty reports cannot hold it open.
  // The wait's end, or ok while it goes on.
  auto timedOut = [&]() -> Status {
    const uint32_t elapsed = clock_.TickMs() - start;  // unsigned: survives the tick wrap
    const bool removed = !present_.load(std::memory_order_acquire);
    if (elapsed <= timeout && !removed) return Status::Ok();
    TraceLine("Time out[Read PENDING]");
    if (removed) {
      return {ErrorKind::kLinkLost, "read: the controller was removed while waiting for a report"};
    }
    return {ErrorKind::kTimedOut, "read: no report within " + std::to_string(timeout) + " ms"};
  };
  bool quiet = false;
  uint32_t toldSeconds = 0;
  // Once the wait has gone on long enough for a person to wonder, and then each time the whole
  // seconds left go down, so that what a person reads counts down.
  auto watchQuiet = [&] {
    const uint32_t elapsed = clock_.TickMs() - start;
    if (!quietWatch_ || elapsed < kQuietNoticeMs || elapsed >= timeout) return;
    const uint32_t leftMs = timeout - elapsed;
    const uint32_t seconds = (leftMs + 999) / 1000;
    if (quiet && seconds == toldSeconds) return;
    quiet = true;
    toldSeconds = seconds;
    quietWatch_(leftMs);
  };
  for (;;) {
    if (closing_.load(std::memory_order_acquire))
      return readFailed(ErrorKind::kLinkLost, ECANCELED, "the link is being closed");
    // Once the controller is reported gone, one look without waiting decides.
    const bool present = present_.load(std::memory_order_acquire);
    // Slices end at the deadline (a millisecond past it), not up to a slice later.
    const uint32_t elapsed = clock_.TickMs() - start;
    const uint32_t left = elapsed <= timeout ? timeout - elapsed + 1 : 0;
    const IoResult r =
        device->Read(report.data(), report.size(), present ? std::min(kReadSliceMs, left) : 0);
    switch (r.status) {
      case IoStatus::Ok:
        if (r.bytes == 0) {
          if (Status end = timedOut(); !end.ok()) return end;
          watchQuiet();
          continue;
        }
        if (r.bytes < kReportSize) {
          TraceLine("Wrong size:" + std::to_string(r.bytes) + " 64");
          packetCounter_.fetch_add(1, std::memory_order_relaxed);
          return {ErrorKind::kIo,
                  "read: a report of " + std::to_string(r.bytes) + " bytes instead of 64"};
        }
        {
          // Looked at under the write lock, which the closing packet holds while it goes out: a
          // report that came in as the host let go is not the update's, and the capture never shows
          // it after the closing packet.
          std::lock_guard<std::mutex> lock(writeMutex_);
          if (closing_.load(std::memory_order_acquire))
            return {ErrorKind::kLinkLost, "read: the link was closed as a report came in"};
          readCounter_.fetch_add(1, std::memory_order_relaxed);
          if (auto capture = CurrentCapture()) (*capture)(false, report.data(), report.size());
        }
        if (quiet) quietWatch_(0);
        return Status::Ok();
      case IoStatus::TimedOut:
        if (Status end = timedOut(); !end.ok()) return end;
        watchQuiet();
        continue;
      case IoStatus::Gone:
        TraceLine("GetOverlappedResult error" + std::to_string(r.error));
        TraceIfExpected();
        return {ErrorKind::kLinkLost,
                r.error == ECANCELED ? "read: the link was closed while waiting for a report"
                                     : "read: the device is gone: " + DescribeError(r)};
      case IoStatus::Failed:
        // A signal woke the wait; the deadline still holds.
        if (r.error == EINTR) {
          if (Status end = timedOut(); !end.ok()) return end;
          continue;
        }
        return readFailed(ErrorKind::kIo, r.error, DescribeError(r));
    }
  }
}

void ReportTransport::TraceWriteFailure(int error) const {
  // A write that meets a link the host has closed on purpose (the window or the command letting go,
  // the closing packet gone out) has failed at nothing: the system's words for a failure would be
  // the only alarm in the log of an update that went well. The closing packet's own failure is one.
  if (closing_.load(std::memory_order_acquire) && !writingClosingPacket_) {
    TraceLine("A report was not written: the link to the controller was closed");
    return;
  }
  TraceLine(std::to_string(writeCounter_.load(std::memory_order_relaxed)) +
            "Failed to write data,error code:" + std::to_string(error));
  TraceIfExpected();
}

void ReportTransport::TraceIfExpected() const {
  // The system's words for a failure that follows a close or an unplug ("Failed to write
  // data,error code:32") read like an alarm in a log a person attaches; the next line says that it
  // was expected, and why.
  if (closing_.load(std::memory_order_acquire)) {
    TraceLine("  (expected: the link to the controller was being closed)");
  } else if (Device() && !present_.load(std::memory_order_acquire)) {
    TraceLine("  (expected: the controller was unplugged)");
  }
}

bool IsClosingPacket(const uint8_t* data, size_t len) {
  if (len != kReportSize || data[0] != 0) return false;
  uint8_t command[4];
  PutU32LE(command, kCloseLinkCommand);
  if (std::memcmp(data + 1, command, 4) != 0) return false;
  return std::all_of(data + 9, data + len, [](uint8_t b) { return b == 0; });
}

void ReportTransport::SendClosingPacket() {
  closing_.store(true, std::memory_order_release);
  // Its own buffer: the worker may still be filling the output report of its next write.
  Report packet{};
  PutU32LE(packet.data() + 1, kCloseLinkCommand);
  PutU32LE(packet.data() + 5, packetCounter_.fetch_add(1, std::memory_order_relaxed));
  std::shared_ptr<HidDevice> device = Device();
  if (!device) return;
  // Waits for a write already in flight, which its own time-out bounds.
  std::lock_guard<std::mutex> lock(writeMutex_);
  // Nobody waits for its answer: a failure is traced by WriteLocked and goes no further.
  writingClosingPacket_ = true;
  (void)WriteLocked(*device, packet);
  writingClosingPacket_ = false;
}

void ReportTransport::Close() {
  closing_.store(true, std::memory_order_release);
  std::shared_ptr<HidDevice> device;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    device = std::move(device_);
    device_.reset();
  }
  if (device) device->Shutdown();
}

}  // namespace veltisp::link
