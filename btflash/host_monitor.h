// The host-monitor tunnel to the controller's Bluetooth chip, and the word reads built on it.
//
// Requests are escaped frames (start byte, big-endian length, flow byte, access code, address,
// data, XOR checksum) cut into 64-byte HID output reports of at most 60 frame bytes each; answers
// and chip events come back as short frames inside single input reports. The pure helpers below
// build and decode those bytes so that they can be checked without a device; HostMonitor moves
// them through a ReportPort, and every call returns a Status: the port's own kind when the link
// failed (timed out, link lost), kBadReply when the chip answered with something else, and a
// sentence saying what went wrong, with the port's words at its end.
//
// It is not a transport (the ReportPort owns handles and time-outs) and it neither retries nor
// traces: callers decide what a failure means for the update. Worker thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "btflash/report_port.h"

namespace veltisp::btflash {

// Channel bytes of the output report: requests and command records, then the firmware data of
// the first, a middle and the last block.
constexpr uint8_t kChannelRequest = 0x30;
constexpr uint8_t kChannelFirstBlock = 0x20;
constexpr uint8_t kChannelMiddleBlock = 0x28;
constexpr uint8_t kChannelLastBlock = 0x2F;

// Access codes of a request frame.
constexpr uint8_t kAccessReadWord = 0x02;
constexpr uint8_t kAccessWriteBytes = 0x83;

// The data byte of a word read, echoed as the tag of its answer.
constexpr uint8_t kReadTag = 0x03;
// The tag of a frame the chip sends on its own.
constexpr uint8_t kEventTag = 0x00;

constexpr uint8_t kFrameStart = 0xAD;
constexpr uint8_t kFrameFlow = 0xFF;
constexpr uint8_t kEscapeByte = 0x5C;
// Frame bytes carried by one output report.
constexpr int kReportChunkBytes = 60;
// The length field is 16 bits wide and counts six bytes besides the data.
constexpr int kMaxFrameDataBytes = 0xFFFF - 6;

// Address of the chip's identification word; its upper half-word is the chip number.
constexpr uint32_t kChipIdAddress = 0xA1A26000;

// True for 0x11, 0x13 and 0x5C, the bytes that travel as 0x5C followed by (0xFF - byte).
bool NeedsEscape(uint8_t byte);

// The escaped bytes of the request frame for `length` data bytes at `data`. Empty when the
// request cannot be framed: a negative length, more than kMaxFrameDataBytes, or no data pointer
// for a non-zero length.
std::vector<uint8_t> EncodeHostFrame(uint8_t access, uint32_t address, const uint8_t* data,
                                     int length);

// Number of output reports an escaped frame of `escapedLength` bytes needs.
int CountFrameReports(int escapedLength);

// Output report `index` of the escaped frame: report ID 0, the channel, chunk flag 0x00 (first
// of several), 0x80 (between) or 0xFF (last, or the only one), the chunk length and the chunk,
// zero-filled. `index` must be below CountFrameReports(escaped.size()).
Report BuildFrameReport(uint8_t channel, const std::vector<uint8_t>& escaped, int index);

// Every output report of the escaped frame, in sending order.
std::vector<Report> ChunkHostFrame(uint8_t channel, const std::vector<uint8_t>& escaped);

// A decoded answer or event.
struct HostReply {
  uint8_t tag = 0;
  int valueSize = 0;   // 1, 2 or 4
  uint32_t value = 0;  // little-endian on the wire; upper bytes zero for short values
};

enum class ReplyStatus {
  kOk,
  kTooLong,          // length field above 6
  kBadLength,        // length 0 to 2 or 5: no value of 1, 2 or 4 bytes
  kBadEscape,        // 0x5C followed by anything but 0xEE, 0xEC or 0xA3
  kBadChecksum,
};

// Decodes the frame in one input report: the big-endian body length at bytes 5 and 6, the
// escaped body from byte 8 (tag, value, checksum = 0xFF XOR the bytes before it). Bytes 0 to 4
// and the flow byte at 7 are not looked at. `reply` is written only on kOk.
ReplyStatus DecodeHostReply(const Report& report, HostReply& reply);

// A short phrase for a decoding result, e.g. "bad checksum".
const char* DescribeReplyStatus(ReplyStatus status);

// True when the chip with identification word `idWord` can take an image of LOD base family
// `lodBaseFamily` (kFamilyBase08000000 or kFamilyBase02000000). The lower half-word plays no part.
bool IsChipSupported(uint32_t idWord, uint8_t lodBaseFamily);

class HostMonitor {
 public:
  // Reads 0 to 500 re-reads apart: WaitHostEvent reads at most kEventRetries + 1 reports.
  static constexpr int kEventRetries = 500;
  static constexpr uint32_t kEventRetrySleepMs = 100;
  // However many other frames arrive, one wait for an event ends this long after it began.
  static constexpr uint32_t kEventWaitLimitMs = 60000;
  // Events that arrive while a memory read waits for its answer are kept for the next event wait,
  // up to this many; a chip that sends more than that is not behaving.
  static constexpr size_t kMaxHeldEvents = 64;

  // Both must outlive the monitor. The clock paces the event re-reads and bounds event waits.
  HostMonitor(ReportPort& port, Clock& clock) : m_Port(port), m_Clock(clock) {}

  // Frames `length` bytes at `data` for `address` with `access` and sends the escaped frame
  // report by report on `channel`. Ok when every report was accepted; fails at the first refused
  // report (the chip keeps a partial frame; the port's kind) or when the request cannot be framed
  // (kBadInput).
  Status SendHostFrame(uint8_t channel, uint32_t address, const uint8_t* data, int length,
                     uint8_t access);

  // Reads one input report and decodes it. Fails when no report arrived (the port's kind) or it
  // did not decode (kBadReply); the outputs are then unchanged.
  Status ReadHostReply(uint32_t& value, int& valueSize, uint8_t& tag);

  // Takes the events held back by ReadMemoryWords first, then reads, until an event frame (tag 0,
  // 4-byte value) with value `expected` arrives, skipping up to kEventRetries other well-formed
  // frames with a kEventRetrySleepMs pause before each re-read. A failed read, an undecodable
  // frame (kBadReply) or kEventWaitLimitMs passing (kTimedOut) ends the wait at once; more than
  // kEventRetries other frames is kBadReply.
  Status WaitHostEvent(uint32_t expected);

  // Reads the word at `address`: one read request, then exactly one report, which must be an
  // answer with tag 3 and a 4-byte value. Anything else fails (kBadReply); nothing is retried.
  Status ReadTargetWord(uint32_t address, uint32_t& value);

  // Reads `count` consecutive words from `address` into `values` while the chip may be sending
  // events: all the read requests go out first, then the answers are taken in order, so the reads
  // cost one round trip. Events that come between the answers are held for the next
  // WaitHostEvent, so that none is lost to the reads. Any other frame, an undecodable one, a
  // missing answer (a lost request leaves the last read waiting out its time-out) or more than
  // kMaxHeldEvents held events fails the read.
  Status ReadMemoryWords(uint32_t address, int count, uint32_t* values);

  // Forgets the held events (a new update starts).
  void ForgetHeldEvents() { m_HeldEvents.clear(); }

  // False once the link to the controller is known to be gone.
  bool LinkUp() const { return m_Port.LinkUp(); }

  // Reads the identification word and answers whether the chip can take an image of
  // `lodBaseFamily`: kRefused when it cannot. Fails as well when the word cannot be read (the
  // read's kind, message "chip identification: ..."); ChipIdRead() tells the two apart.
  Status CheckChipFamily(uint8_t lodBaseFamily);

  // The identification word of the last CheckChipFamily, valid when ChipIdRead() is true.
  bool ChipIdRead() const { return m_bChipIdRead; }
  uint32_t ChipIdWord() const { return m_nChipIdWord; }

 private:
  // Reads and decodes one report; a failure's message starts with `context`.
  Status ReadReply(HostReply& reply, const std::string& context, uint32_t limitMs = kNoReadLimit);

  ReportPort& m_Port;
  Clock& m_Clock;
  bool m_bChipIdRead = false;
  uint32_t m_nChipIdWord = 0;
  std::deque<HostReply> m_HeldEvents;
};

}  // namespace veltisp::btflash
