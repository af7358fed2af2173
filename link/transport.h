// The report transport: moves single 64-byte HID reports (link::Report) between the update driver
// and the opened controller, each with a bounded wait, answering with a Status that names the cause
// of a failure (timed out, link lost, system error) and says it for a person.
//
// One exists per main window. The worker thread writes and reads reports during an update; the
// user-interface thread attaches the device, sends the closing packet and closes the link, possibly
// while the worker is inside a read or write. It keeps the packet, write and read counters and
// traces every failure. It does not interpret reports and never retries: that is the caller's job.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "link/hid.h"
#include "link/timeouts.h"

namespace veltisp {
class Clock;
}

namespace veltisp::link {

constexpr uint32_t kCloseLinkCommand = 0xAB;  // CMD_CLOSE_LINK, carried by the closing packet

// Whether `data` is a closing packet as SendClosingPacket() writes it, whatever its counter.
bool IsClosingPacket(const uint8_t* data, size_t len);

class ReportTransport {
 public:
  explicit ReportTransport(Clock& clock);
  ~ReportTransport();
  ReportTransport(const ReportTransport&) = delete;
  ReportTransport& operator=(const ReportTransport&) = delete;

  // Takes the device the search opened, counts it as present, and makes the link usable again
  // after a Close(). UI thread.
  void Attach(std::shared_ptr<HidDevice> device);
  // The controller is attached as far as the hot-plug notices tell: set on an arrival, cleared on
  // its removal notice (UI thread). A waiting read gives up within kReadSliceMs of it clearing.
  void SetControllerPresent(bool present) { present_.store(present, std::memory_order_release); }
  bool ControllerPresent() const { return present_.load(std::memory_order_acquire); }
  // True between Attach() and Close(): the device handle is valid.
  bool IsOpen() const;
  // Open, and neither closing nor closed: a report written now can still reach the device.
  bool IsUsable() const;
  // Usable, not reported removed, and the device not hung up as the system says now
  // (HidDevice::HungUp): the link is up as far as the link itself can tell, whatever notices
  // have or have not been handled. Once false, false for good on this device. Any thread.
  bool Alive() const;
  // Calls `lost` once, on a thread of the device's, when the opened device hangs up, also with no
  // read or write in progress and no device notices (HidDevice::WatchHangUp). Call after Attach.
  void WatchHangUp(std::function<void()> lost);

  // Sends `report`. Ok when the whole report was accepted within 1000 ms (else kTimedOut). Fails
  // at once with kLinkLost after SendClosingPacket() or Close(), or when the device is gone; a
  // refusal of the system is kIo. Worker thread.
  Status WriteReport(const Report& report);
  // Clears `report` and receives one report into it. Ok for a full 64-byte report. A 0-byte
  // read reads again, within the same deadline; a short read fails and adds 1 to the packet
  // counter. Gives up after `timeoutMs` (link::ReadTimeoutMs picks it, see link/timeouts.h),
  // within kReadSliceMs of ControllerPresent() dropping, and at once when the link is closed. An
  // interrupted wait (EINTR) waits on. The time-out is kTimedOut; a removed controller, a closed
  // link or a device gone is kLinkLost; a short read or a refusal of the system is kIo. Worker
  // thread.
  Status ReadReport(Report& report, uint32_t timeoutMs);

  // Writes the closing packet (0xAB, packet counter) from a buffer of its own and ignores the
  // result. From its start the worker's further writes and reads fail; a write already in flight
  // finishes (bounded by its time-out) before the closing packet goes out. UI thread.
  void SendClosingPacket();
  // Ends use of the device: wakes a waiting read or write, which then fails. The device itself is
  // released when the last user lets go. UI thread; idempotent.
  void Close();

  void ResetCounters();  // packet counter := 1, write counter := 0
  uint32_t PacketCounter() const { return packetCounter_.load(std::memory_order_relaxed); }
  uint32_t WriteCounter() const { return writeCounter_.load(std::memory_order_relaxed); }
  uint32_t ReadCounter() const { return readCounter_.load(std::memory_order_relaxed); }

  // Sees every report written or read successfully (the closing packet included). Runs on the
  // thread that moved the report: the worker, or the UI thread for the closing packet.
  void SetCapture(std::function<void(bool written, const uint8_t* data, size_t len)> capture);

  // Hears a read fall quiet and come back: `waitLeftMs` > 0 once a read has waited
  // kQuietNoticeMs without a report (at most that much longer before it gives up), again each time
  // the whole seconds left go down, then 0 when a report arrives after that. A read that gives up says nothing more: its failure does. Worker
  // thread; set before the first read.
  void SetQuietWatch(std::function<void(uint32_t waitLeftMs)> watch) { quietWatch_ = std::move(watch); }

 private:
  using Capture = std::function<void(bool written, const uint8_t* data, size_t len)>;

  std::shared_ptr<HidDevice> Device() const;
  std::shared_ptr<const Capture> CurrentCapture() const;
  // Sends one 64-byte report; the caller holds writeMutex_.
  Status WriteLocked(HidDevice& device, const Report& report);
  // A write's failure for the log; the caller holds writeMutex_.
  void TraceWriteFailure(int error) const;
  // After a failure's trace line: says when the failure was expected (a close, an unplug).
  void TraceIfExpected() const;

  Clock& clock_;
  std::atomic<bool> present_{false};
  std::function<void(uint32_t)> quietWatch_;

  mutable std::mutex stateMutex_;  // guards device_ and capture_
  std::shared_ptr<HidDevice> device_;
  std::shared_ptr<const Capture> capture_;

  // Held for the whole of each write, so the closing packet never lands inside another write.
  std::mutex writeMutex_;
  // Set when the closing packet starts or the link closes; cleared by Attach(). Read by the worker
  // under writeMutex_ (writes) and between read slices.
  std::atomic<bool> closing_{false};
  bool writingClosingPacket_ = false;  // guarded by writeMutex_

  std::atomic<uint32_t> packetCounter_{1};
  std::atomic<uint32_t> writeCounter_{0};
  std::atomic<uint32_t> readCounter_{0};
};

}  // namespace veltisp::link
