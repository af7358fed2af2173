// Frames, report chunks and reply decoding of the host-monitor tunnel, and the reads built on it.
#include "btflash/host_monitor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/hex.h"
#include "btflash/lod_types.h"

namespace veltisp::btflash {
namespace {

// The escaped form is the escape byte followed by the complement of the original, so 0x11 goes out
// as the escape byte and 0xEE. The raw value therefore never appears in the output.
void AppendEscaped(std::vector<uint8_t>& out, uint8_t byte) {
  if (NeedsEscape(byte)) {
    out.push_back(kEscapeByte);
    out.push_back(static_cast<uint8_t>(0xFF - byte));
  } else {
    out.push_back(byte);
  }
}

// Undoes the escaping of one body byte; false for an escape byte followed by anything else.
bool Unescape(uint8_t second, uint8_t& byte) {
  // Each accepted value is the complement of a byte that gets escaped: 0xEE gives 0x11, 0xEC gives
  // 0x13, 0xA3 gives 0x5C. A change to NeedsEscape needs the matching case here. On false, `byte`
  // is left unset.
  switch (second) {
    case 0xEE:
    case 0xEC:
    case 0xA3:
      byte = static_cast<uint8_t>(0xFF - second);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool NeedsEscape(uint8_t byte) { return byte == 0x11 || byte == 0x13 || byte == kEscapeByte; }

// An empty result means the arguments were refused. A built frame has at least its nine header
// bytes and a checksum, so SendHostFrame can take empty as the error sign.
std::vector<uint8_t> EncodeHostFrame(uint8_t access, uint32_t address, const uint8_t* data,
                                     int length) {
  if (length < 0 || length > kMaxFrameDataBytes || (length > 0 && data == nullptr)) return {};
  // The field counts the flow byte, the access byte, four address bytes and the data, but not the
  // start byte, the field itself or the checksum. A 20-byte command record gives 26, sent high
  // byte first as 0x00 0x1A.
  const int fieldLength = length + 6;
  const uint8_t header[9] = {kFrameStart,
                             static_cast<uint8_t>(fieldLength >> 8),
                             static_cast<uint8_t>(fieldLength & 0xFF),
                             kFrameFlow,
                             access,
                             static_cast<uint8_t>(address),
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 24)};
  uint8_t checksum = 0;
  // The checksum starts at the flow byte, so it covers the same bytes the length field counts, and
  // it is taken before escaping.
  for (int i = 3; i < 9; ++i) checksum ^= header[i];
  for (int i = 0; i < length; ++i) checksum ^= data[i];

  // Room for the worst case, every byte escaped, so the frame is built in one pass.
  std::vector<uint8_t> out;
  out.reserve(2 * static_cast<size_t>(length) + 20);
  // The length bytes are escaped like the rest: 11 data bytes make a field of 17 (0x11), which
  // takes two bytes on the wire. The field still counts unescaped bytes.
  for (uint8_t byte : header) AppendEscaped(out, byte);
  for (int i = 0; i < length; ++i) AppendEscaped(out, data[i]);
  AppendEscaped(out, checksum);
  return out;
}

int CountFrameReports(int escapedLength) {
  return escapedLength / kReportChunkBytes + (escapedLength % kReportChunkBytes != 0 ? 1 : 0);
}

// `index` must lie in 0 to CountFrameReports - 1; beyond that the chunk size would turn negative.
// Chunks are cut after escaping, so an escape pair may be split over two reports.
Report BuildFrameReport(uint8_t channel, const std::vector<uint8_t>& escaped, int index) {
  const int total = static_cast<int>(escaped.size());
  const int count = CountFrameReports(total);
  const bool last = index == count - 1;
  const int offset = index * kReportChunkBytes;
  const int chunk = std::min(kReportChunkBytes, total - offset);

  Report report{};
  report[0] = 0;
  report[1] = channel;
  // The last-report test comes first, so a frame that fits in one report is marked 0xFF, not 0x00.
  // Three reports are marked 0x00, 0x80, 0xFF.
  report[2] = last ? 0xFF : (index > 0 ? 0x80 : 0x00);
  report[3] = static_cast<uint8_t>(chunk);
  std::memcpy(report.data() + 4, escaped.data() + offset, static_cast<size_t>(chunk));
  return report;
}

std::vector<Report> ChunkHostFrame(uint8_t channel, const std::vector<uint8_t>& escaped) {
  const int count = CountFrameReports(static_cast<int>(escaped.size()));
  std::vector<Report> reports;
  reports.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) reports.push_back(BuildFrameReport(channel, escaped, i));
  return reports;
}

// `reply` is written only when the result is kOk.
ReplyStatus DecodeHostReply(const Report& report, HostReply& reply) {
  const int length = report[5] * 256 + report[6];
  // The length counts the tag, a value of 1, 2 or 4 bytes, and the checksum, hence 3, 4 or 6. It
  // also bounds the writes into `body` below, so it must be checked before the loop.
  if (length > 6) return ReplyStatus::kTooLong;
  if (length != 3 && length != 4 && length != 6) return ReplyStatus::kBadLength;

  // Six escaped body bytes end at most at byte 8 + 12, well inside the report.
  uint8_t body[6];
  size_t at = 8;
  for (int i = 0; i < length; ++i) {
    const uint8_t byte = report[at++];
    if (byte != kEscapeByte) {
      body[i] = byte;
    } else if (!Unescape(report[at++], body[i])) {
      return ReplyStatus::kBadEscape;
    }
  }

  // Replies seed the checksum with 0xFF, whereas EncodeHostFrame starts from 0. Tag 3 with the
  // one-byte value 5 needs 0xFF ^ 3 ^ 5 = 0xF9.
  uint8_t checksum = 0xFF;
  for (int i = 0; i < length - 1; ++i) checksum ^= body[i];
  if (checksum != body[length - 1]) return ReplyStatus::kBadChecksum;

  uint32_t value = 0;
  // The value is little-endian, so the loop runs from its top byte down: body bytes 0x34, 0x12
  // after the tag give 0x1234.
  for (int i = length - 2; i >= 1; --i) value = (value << 8) | body[i];
  reply.tag = body[0];
  reply.valueSize = length - 2;
  reply.value = value;
  return ReplyStatus::kOk;
}

const char* DescribeReplyStatus(ReplyStatus status) {
  switch (status) {
    case ReplyStatus::kOk:
      return "ok";
    case ReplyStatus::kTooLong:
      return "reply too long";
    case ReplyStatus::kBadLength:
      return "reply length not 3, 4 or 6";
    case ReplyStatus::kBadEscape:
      return "invalid escape in reply";
    case ReplyStatus::kBadChecksum:
      return "bad reply checksum";
  }
  return "unknown reply status";
}

// The upper half of the identification word names the chip. 0x5856 passes with either flash base;
// the others must match the base the image was built for.
bool IsChipSupported(uint32_t idWord, uint8_t lodBaseFamily) {
  switch (idWord >> 16) {
    case 0x5856:
      return true;
    case 0x8809:
    case 0x0809:
      return lodBaseFamily == kFamilyBase08000000;
    case 0x8806:
    case 0x8808:
    case 0x880A:
      return lodBaseFamily == kFamilyBase02000000;
    default:
      return false;
  }
}

// Success means the port accepted every report, not that the chip acted on the frame. After a
// failure, earlier reports of the frame have already gone out.
Status HostMonitor::SendHostFrame(uint8_t channel, uint32_t address, const uint8_t* data,
                                  int length, uint8_t access) {
  const std::vector<uint8_t> escaped = EncodeHostFrame(access, address, data, length);
  if (escaped.empty()) {
    return {ErrorKind::kBadInput,
            "cannot frame " + std::to_string(length) + " data bytes for " + Hex(address, 8)};
  }
  const int count = CountFrameReports(static_cast<int>(escaped.size()));
  for (int i = 0; i < count; ++i) {
    if (Status sent = m_Port.WriteReport(BuildFrameReport(channel, escaped, i)); !sent.ok()) {
      // The port's kind says why; the words say which report of the frame it was.
      return {sent.kind(), "frame to " + Hex(address, 8) + ": report " + std::to_string(i + 1) +
                               " of " + std::to_string(count) +
                               " not accepted (time-out or link closed)"};
    }
  }
  return Status::Ok();
}

Status HostMonitor::ReadReply(HostReply& reply, const std::string& context, uint32_t limitMs) {
  Report report{};
  if (Status read = m_Port.ReadReport(report, limitMs); !read.ok()) {
    if (read.message().empty()) {
      return {read.kind(), context + ": no report (time-out or link closed)"};
    }
    return std::move(read).WithContext(context);
  }
  const ReplyStatus status = DecodeHostReply(report, reply);
  if (status != ReplyStatus::kOk) {
    return {ErrorKind::kBadReply, context + ": " + DescribeReplyStatus(status) +
                                      " (length field " +
                                      std::to_string(report[5] * 256 + report[6]) + ")"};
  }
  return Status::Ok();
}

// This reads straight from the port and does not look at the events ReadMemoryWords has held back.
Status HostMonitor::ReadHostReply(uint32_t& value, int& valueSize, uint8_t& tag) {
  HostReply reply;
  if (Status read = ReadReply(reply, "reading a reply"); !read.ok()) return read;
  value = reply.value;
  valueSize = reply.valueSize;
  tag = reply.tag;
  return Status::Ok();
}

// Frames that do not match are consumed and dropped, so an event passed over here cannot be
// awaited later. The wait ends by time or by frame count, whichever comes first.
Status HostMonitor::WaitHostEvent(uint32_t expected) {
  const std::string context = "waiting for event " + Hex(expected, 2);
  const uint32_t start = m_Clock.TickMs();
  HostReply reply;
  for (int retries = 0;; ++retries) {
    const uint32_t elapsed = m_Clock.TickMs() - start;  // unsigned: survives the tick wrap
    if (elapsed >= kEventWaitLimitMs) {
      return {ErrorKind::kTimedOut, context + ": not seen within " +
                                        std::to_string(kEventWaitLimitMs / 1000) + " s (" +
                                        std::to_string(retries) + " other frames)"};
    }
    // Held events arrived before anything still in the port, so they go first. Without this, a
    // slot-free event that came in during a record read-back would be missed and the wait would
    // fail.
    if (!m_HeldEvents.empty()) {
      reply = m_HeldEvents.front();
      // The read gets only the time that is left, so a run of other frames cannot stretch the
      // total limit.
      m_HeldEvents.pop_front();
    } else if (Status read = ReadReply(reply, context, kEventWaitLimitMs - elapsed); !read.ok()) {
      return read;
    }
    if (reply.tag == kEventTag && reply.valueSize == 4 && reply.value == expected) {
      return Status::Ok();
    }
    // Tested before the increment, so kEventRetries + 1 frames are examined, and no pause follows
    // the last.
    if (retries == kEventRetries) {
      return {ErrorKind::kBadReply,
              context + ": not seen in " + std::to_string(kEventRetries + 1) +
                  " frames (last: tag " + std::to_string(reply.tag) + ", " +
                  std::to_string(reply.valueSize) + "-byte value " + Hex(reply.value, 2) + ")"};
    }
    m_Clock.SleepMs(kEventRetrySleepMs);
  }
}

namespace {

// The failure of a word read that was answered with something other than a word.
Status NotAWord(const std::string& context, const HostReply& reply) {
  return {ErrorKind::kBadReply, context + ": answered with tag " + std::to_string(reply.tag) +
                                    " and a " + std::to_string(reply.valueSize) +
                                    "-byte value instead of tag 3 and a word"};
}

}  // namespace

// The next report must be the answer; an event arriving first fails the read, where
// ReadMemoryWords would hold it.
Status HostMonitor::ReadTargetWord(uint32_t address, uint32_t& value) {
  const std::string context = "reading " + Hex(address, 8);
  const uint8_t tag = kReadTag;
  if (Status sent = SendHostFrame(kChannelRequest, address, &tag, 1, kAccessReadWord); !sent.ok()) {
    return std::move(sent).WithContext(context);
  }
  HostReply reply;
  if (Status read = ReadReply(reply, context); !read.ok()) return read;
  if (reply.tag != kReadTag || reply.valueSize != 4) return NotAWord(context, reply);
  value = reply.value;
  return Status::Ok();
}

// All requests go out before the first answer is read. Answers carry no address, so they are
// matched to `values` purely by order. A failure can leave the first entries already filled.
Status HostMonitor::ReadMemoryWords(uint32_t address, int count, uint32_t* values) {
  const uint8_t tag = kReadTag;
  for (int i = 0; i < count; ++i) {
    const uint32_t at = address + 4 * static_cast<uint32_t>(i);
    if (Status sent = SendHostFrame(kChannelRequest, at, &tag, 1, kAccessReadWord); !sent.ok()) {
      return std::move(sent).WithContext("reading " + Hex(at, 8));
    }
  }
  HostReply reply;
  // `i` advances only when a word arrives; an event does not use up an answer.
  for (int i = 0; i < count;) {
    const std::string context = "reading " + Hex(address + 4 * static_cast<uint32_t>(i), 8);
    if (Status read = ReadReply(reply, context); !read.ok()) return read;
    if (reply.tag == kReadTag && reply.valueSize == 4) {
      values[i++] = reply.value;
      continue;
    }
    if (reply.tag != kEventTag) return NotAWord(context, reply);
    // Events held by earlier calls count towards this cap too, until WaitHostEvent takes them or
    // the queue is cleared.
    if (m_HeldEvents.size() == kMaxHeldEvents) {
      return {ErrorKind::kBadReply, context + ": more than " + std::to_string(kMaxHeldEvents) +
                                        " events arrived before the answer"};
    }
    m_HeldEvents.push_back(reply);
  }
  return Status::Ok();
}

// The identification is marked unread first, so a failed read does not leave an earlier chip's
// word looking current. It is marked read before the family check, so a refused chip's word is
// still kept.
Status HostMonitor::CheckChipFamily(uint8_t lodBaseFamily) {
  m_bChipIdRead = false;
  m_HeldEvents.clear();
  uint32_t word = 0;
  if (Status read = ReadTargetWord(kChipIdAddress, word); !read.ok()) {
    return std::move(read).WithContext("chip identification");
  }
  m_bChipIdRead = true;
  m_nChipIdWord = word;
  if (!IsChipSupported(word, lodBaseFamily)) {
    return {ErrorKind::kRefused,
            "chip " + Hex(word >> 16, 4) + " (identification word " + Hex(word, 8) +
                ") cannot take an image for flash base " +
                (lodBaseFamily == kFamilyBase08000000 ? "0x08000000" : "0x02000000")};
  }
  return Status::Ok();
}

}  // namespace veltisp::btflash
