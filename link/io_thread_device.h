// A HidDevice whose system handle is driven by one I/O thread of its own.
//
// For handles whose calls may block longer than any time-out of ours and cannot be cancelled (a
// hidraw write can sit in the kernel for seconds) or that must not be used from two threads at
// once (hidapi). Callers hand the thread one request at a time and wait for the answer through the
// Clock, so their time-outs hold whatever the system does. It does not know hidapi: the backend
// supplies the blocking calls.
#pragma once

#include <memory>
#include <string>

#include "link/hangup_watch.h"
#include "link/hid.h"

namespace veltisp {
class Clock;
}

namespace veltisp::link {

// The blocking calls on one opened handle. Every call, and the destructor (which releases the
// handle), runs on the device's I/O thread.
class BlockingHidIo {
 public:
  virtual ~BlockingHidIo() = default;
  // Sends one report (byte 0 the report ID); may block as long as the system likes.
  virtual IoResult Write(const uint8_t* report, size_t len) = 0;
  // Waits about `wait_ms` of real time for one input report, delivered with the report ID in
  // byte 0; TimedOut when none came.
  virtual IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) = 0;
};

// Requests run in the order they were made. A request that is still queued when its caller stops
// waiting is withdrawn; one that is already running is finished by the I/O thread into its own
// buffer: a late write's result is dropped, a late input report is kept for the next Read. After
// Shutdown() the thread finishes what runs, releases the handle and ends; it holds everything it
// uses, so the device object may be gone by then.
//
// HungUp() and WatchHangUp() never go through the I/O thread, which may be held in a call: they
// ask `watch` (null: nothing to watch) and remember a Gone that a read or write met.
std::shared_ptr<HidDevice> MakeIoThreadDevice(Clock& clock, std::string path,
                                              std::unique_ptr<BlockingHidIo> io,
                                              std::unique_ptr<HangUpWatch> watch = nullptr);

}  // namespace veltisp::link
