// The report transport: moves single 64-byte HID reports between the update driver and the opened
// controller, each with a bounded wait, answering only true or false.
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

#include "link/hid.h"

namespace veltisp {
class Clock;
}

namespace veltisp::link {

constexpr uint32_t kCloseLinkCommand = 0xAB;  // CMD_CLOSE_LINK, carried by the closing packet
constexpr uint32_t kWriteTimeoutMs = 1000;
// The read time-outs the driver chooses between: during the update command, and otherwise.
constexpr uint32_t kReadTimeoutUpdateMs = 20000;
constexpr uint32_t kReadTimeoutOtherMs = 5000;
// A waiting read looks at the controller-present flag and the link state at least this often.
constexpr uint32_t kReadSliceMs = 50;
constexpr size_t kOutReportSize = 65;  // the caller's output buffer; bytes 0..63 are sent
constexpr size_t kInReportSize = 256;  // the caller's input buffer; bytes 0..63 are filled

class ReportTransport {
 public:
  // `controllerPresent` belongs to the update driver and must outlive the transport; it is only
  // read here.
  ReportTransport(Clock& clock, const std::atomic<bool>& controllerPresent);
  ~ReportTransport();
  ReportTransport(const ReportTransport&) = delete;
  ReportTransport& operator=(const ReportTransport&) = delete;

  // Takes the device the search opened and makes the link usable again after a Close(). UI thread.
  void Attach(std::shared_ptr<HidDevice> device);
  // True between Attach() and Close(): the device handle is valid.
  bool IsOpen() const;
  // Open, and neither closing nor closed: a report written now can still reach the device.
  bool IsUsable() const;

  // Sends bytes 0..63 of the 65-byte `outReport`. True when the whole report was accepted within
  // 1000 ms. Fails at once after SendClosingPacket() or Close(). Worker thread.
  bool WriteReport(const uint8_t* outReport);
  // Clears the 256 bytes of `inReport` and receives one report into bytes 0..63. True for a full
  // 64-byte report. A 0-byte read reads again, within the same deadline; a short read fails and
  // adds 1 to the packet counter. Gives up after `timeoutMs` (the caller's choice, usually one of
  // the two above), within kReadSliceMs of the controller-present flag dropping, and at once when
  // the link is closed. An interrupted wait (EINTR) waits on. Worker thread.
  bool ReadReport(uint8_t* inReport, uint32_t timeoutMs);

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

  // Why the last failed WriteReport/ReadReport/closing packet failed, for a person (e.g. "read:
  // no report within 20000 ms"). Empty until something fails.
  std::string LastFailure() const;

 private:
  using Capture = std::function<void(bool written, const uint8_t* data, size_t len)>;

  std::shared_ptr<HidDevice> Device() const;
  std::shared_ptr<const Capture> CurrentCapture() const;
  // Sends one 64-byte report; the caller holds writeMutex_.
  bool WriteLocked(HidDevice& device, const uint8_t* report);
  void Fail(std::string reason);

  Clock& clock_;
  const std::atomic<bool>& controllerPresent_;

  mutable std::mutex stateMutex_;  // guards device_, capture_ and lastFailure_
  std::shared_ptr<HidDevice> device_;
  std::shared_ptr<const Capture> capture_;
  std::string lastFailure_;

  // Held for the whole of each write, so the closing packet never lands inside another write.
  std::mutex writeMutex_;
  // Set when the closing packet starts or the link closes; cleared by Attach(). Read by the worker
  // under writeMutex_ (writes) and between read slices.
  std::atomic<bool> closing_{false};

  std::atomic<uint32_t> packetCounter_{1};
  std::atomic<uint32_t> writeCounter_{0};
  std::atomic<uint32_t> readCounter_{0};
};

}  // namespace veltisp::link
