// The emulated controller's chip; see controller_model.h for what it models and what it leaves out.
#include "emu/controller_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "emu/recording.h"
#include "emu/wire.h"

namespace veltisp::emu {
namespace {

// A tunnel report: byte 1 channel, byte 2 chunk flag, byte 3 chunk length, chunk from byte 4.
constexpr uint8_t kFlagFirst = 0x00;
constexpr uint8_t kFlagMiddle = 0x80;
constexpr uint8_t kFlagLast = 0xFF;
// A 64-byte report less its four header bytes leaves 60. OnFrameChunk checks the length byte
// against this before it copies, so a chunk cannot read past the end of its report.
constexpr size_t kMaxChunk = 60;
// Largest escaped frame the chip buffers: every byte of an 8192-byte write escaped, plus header.
constexpr size_t kMaxEscapedFrame = 2 * kDataBufferSize + 20;

constexpr uint8_t kStartByte = 0xAD;
// Same value as kFlagLast but a different layer: this is byte 3 inside the frame, the flag is byte
// 2 of the report around it.
constexpr uint8_t kFlowByte = 0xFF;
constexpr uint8_t kAccessReadWord = 0x02;
constexpr uint8_t kAccessWriteBytes = 0x83;
// Start byte, two length bytes, checksum: the frame bytes the length field does not count.
constexpr size_t kFrameOverhead = 4;
// Flow byte, access code and four address bytes: the least the length field can count.
constexpr size_t kMinLength = 6;

// Channel byte the chip puts on its own frames.
constexpr uint8_t kReplyChannel = 0x30;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Hex8(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// The casts come before the shifts because a uint8_t promotes to signed int, where p[3] << 24
// could reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Whether the byte range [start, start + len) touches [lo, lo + size).
bool Overlaps(uint64_t start, uint64_t len, uint64_t lo, uint64_t size) {
  // Both ranges are half-open, and the 64-bit parameters keep start + len from wrapping near the
  // top of the 32-bit address space. A 4-byte write at slot + 2 touches both the code word at slot
  // and the marker word at slot + 4.
  return start < lo + size && lo < start + len;
}

// The flash as it comes from the factory, built once: a fresh model copies it instead of
// computing a megabyte of pattern each time.
const std::vector<uint8_t>& OldFirmwareImage() {
  // Built on the first call and shared from then on; callers get a const reference, and the
  // constructor copies it into flash_ so that each model erases its own.
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes(kFlashSize);
    for (uint32_t i = 0; i < kFlashSize; ++i) bytes[i] = OldFirmwareByte(i);
    return bytes;
  }();
  return image;
}

// " XX XX ..." for a message: the whole report, so that a maintainer sees both sides at once.
std::string HexBytes(const uint8_t* data, size_t len) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, " %02X", data[i]);
    text += byte;
  }
  return text;
}

}  // namespace

// The mask keeps bit 7 clear, so no factory byte can be mistaken for erased flash (0xFF). The
// offset >> 8 term makes 256-byte stretches differ; without it the pattern would repeat every 128
// bytes. Offset 0 gives 0x15 and offset 256 gives 0x20.
uint8_t OldFirmwareByte(uint32_t offset) {
  return static_cast<uint8_t>((offset * 37u + (offset >> 8) * 11u + 0x15u) & 0x7Fu);
}

// Takes a frame that fits in one report, checks it from the outside in and returns it unescaped.
// On failure `why` names the first check that did not hold; on success `why` is left as it was.
std::optional<std::vector<uint8_t>> WholeFrame(const Report& r, std::string& why) {
  if (r[2] != kFlagLast) {
    why = "chunk flag " + Hex8(r[2]);
    return std::nullopt;
  }
  if (r[3] < 1 || r[3] > kReportSize - 4) {
    why = "chunk length " + std::to_string(r[3]);
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> f = Unescape(std::span<const uint8_t>(r.data() + 4, r[3]));
  if (!f) {
    why = "invalid escape";
    return std::nullopt;
  }
  // At least five bytes are needed before the header fields can be indexed; together with the
  // length check below, this means the length is at least 1 and f[3 + length] is the last byte.
  if (f->size() < 5 || (*f)[0] != kStartByte) {
    why = f->empty() ? "no frame" : "start byte " + Hex8((*f)[0]);
    return std::nullopt;
  }
  // The length field is big-endian and counts from the flow byte up to, but not including, the
  // checksum. A word answer has flow byte, tag and four value bytes: length 6, frame size 10.
  const size_t length = static_cast<size_t>((*f)[1]) << 8 | (*f)[2];
  if (length + kFrameOverhead != f->size()) {
    why = "length field " + std::to_string(length) + " for " + std::to_string(f->size()) + " bytes";
    return std::nullopt;
  }
  if ((*f)[3] != kFlowByte) {
    why = "flow byte " + Hex8((*f)[3]);
    return std::nullopt;
  }
  // The flow byte is part of the sum, which is why SendFrame, summing only the body, starts from
  // 0xFF.
  uint8_t sum = 0;
  for (size_t i = 3; i < 3 + length; ++i) sum ^= (*f)[i];
  if (sum != (*f)[3 + length]) {
    why = "checksum " + Hex8((*f)[3 + length]) + ", expected " + Hex8(sum);
    return std::nullopt;
  }
  return f;
}

// An empty result means the chip could have sent this report. Diverge uses it to tell an edited
// capture from a tool that behaves differently.
std::string WhyNotAChipAnswer(const Report& report) {
  std::string why;
  if (report[0] != 0) return "report ID " + Hex8(report[0]);
  if (report[1] != kReplyChannel) return "channel " + Hex8(report[1]);
  if (!WholeFrame(report, why)) return why;
  return {};
}

ControllerModel::ControllerModel(ControllerConfig config)
    : config_(config), flash_(OldFirmwareImage()) {
  // The chip ID is stored least significant byte first, the order PeekWord reassembles, so a word
  // read at kChipIdAddress gives config_.chip_id back. Slots and buffers start out zeroed.
  Region id{kChipIdAddress, std::vector<uint8_t>(4)};
  for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(config_.chip_id >> (8 * i));
  regions_.push_back(std::move(id));
  for (uint32_t slot : kCommandSlotAddress)
    regions_.push_back(Region{slot, std::vector<uint8_t>(kCommandSlotSize)});
  for (uint32_t buffer : kDataBufferAddress)
    regions_.push_back(Region{buffer, std::vector<uint8_t>(kDataBufferSize)});
}

// Resets what belongs to one connection: report counters, silence and a half-received frame.
// Flash, mailbox memory and the replay position carry over, and so do the flags of faults that
// already struck, so that a one-time fault does not strike again when the counters restart.
void ControllerModel::BeginSession() {
  ++stats_.sessions;
  stats_.session_ended = false;
  stats_.unplug_requested = false;
  output_count_ = 0;
  input_count_ = 0;
  silent_ = false;
  frame_open_ = false;
  frame_.clear();
  Note("session " + std::to_string(stats_.sessions) + " begins");
}

// Handles one report from the tool and returns the chip's answers to it. SendFrame collects them
// in replies_, which is why that is emptied first. With a recording configured, neither the fault
// plan nor the chip model takes part.
std::vector<Report> ControllerModel::OnOutputReport(const uint8_t* data, size_t len) {
  replies_.clear();
  ++stats_.output_reports;
  ++output_count_;
  const std::string number = "output report " + std::to_string(output_count_);
  if (config_.replay) return Replay(data, len);

  const FaultPlan& faults = config_.faults;
  // Reports are numbered from 1 in each session, so a plan value of 0 matches none. The drop comes
  // before any parsing, so even a closing packet can be lost this way.
  if (!dropped_ && faults.drop_output == output_count_) {
    dropped_ = true;
    Note("fault: " + number + " dropped");
    return {};
  }
  // Everything below indexes fixed positions in the report, so any other length has to be turned
  // away here.
  if (len != kReportSize) {
    Note(number + " ignored: " + std::to_string(len) + " bytes instead of 64");
    return {};
  }
  // The closing packet is the controller's own business, not the chip's, so a hung chip does
  // not stop the controller from taking it.
  if (TakeClosingPacket(data)) return {};
  if (silent_) return {};

  OnFrameChunk(data[1], data[2], data + 4, data[3]);

  // The report that triggers the silence is still processed and its answers still go out; the chip
  // ignores frames from the next report on.
  if (!went_silent_ && faults.silent_after == output_count_) {
    went_silent_ = true;
    silent_ = true;
    Note("fault: silent after " + number);
  }
  // What the report did to flash and memory stays, but its answers are discarded, as if the cable
  // had gone before they could be read.
  if (!unplugged_ && faults.unplug_after == output_count_) {
    unplugged_ = true;
    stats_.unplug_requested = true;
    Note("fault: unplugged after " + number);
    return {};
  }
  return std::move(replies_);
}

// Keeps the first kMaxLogLines lines and drops later ones; the counters in stats_ go on
// regardless.
void ControllerModel::Note(std::string line) {
  if (log_.size() < kMaxLogLines) log_.push_back(std::move(line));
}

// Sends nothing back, so the tool notices a rejected frame only by the missing answer.
void ControllerModel::RejectFrame(const std::string& why) {
  ++stats_.frames_rejected;
  Note("frame rejected: " + why);
}

// Joins the chunks of one escaped frame and passes it to OnFrame when the last chunk arrives. An
// escaped frame of 130 bytes comes as a first chunk of 60, a middle one of 60 and a last one of
// 10. Apart from the first-chunk case, an error while a frame is open abandons it, and later
// chunks of it are then judged as if no frame were open.
void ControllerModel::OnFrameChunk(uint8_t channel, uint8_t flag, const uint8_t* chunk,
                                   size_t len) {
  if (len < 1 || len > kMaxChunk) {
    frame_open_ = false;
    RejectFrame("chunk length " + std::to_string(len));
    return;
  }
  switch (flag) {
    case kFlagFirst:
      // The unfinished frame counts as rejected, but the new chunk is kept and opens the next
      // frame.
      if (frame_open_) RejectFrame("cut short by the first chunk of another frame");
      frame_.assign(chunk, chunk + len);
      frame_open_ = true;
      frame_channel_ = channel;
      return;
    case kFlagMiddle:
    case kFlagLast:
      // With no frame open, a last chunk is a whole frame in a single report; a middle chunk has
      // nothing to belong to.
      if (!frame_open_) {
        if (flag == kFlagMiddle) {
          RejectFrame("middle chunk without a first chunk");
          return;
        }
        OnFrame(channel, std::vector<uint8_t>(chunk, chunk + len));
        return;
      }
      if (channel != frame_channel_) {
        frame_open_ = false;
        RejectFrame("channel changed from " + Hex8(frame_channel_) + " to " + Hex8(channel) +
                    " within a frame");
        return;
      }
      // Checked before appending, so frame_ cannot grow past the limit however many middle chunks
      // arrive.
      if (frame_.size() + len > kMaxEscapedFrame) {
        frame_open_ = false;
        RejectFrame("longer than " + std::to_string(kMaxEscapedFrame) + " bytes");
        return;
      }
      frame_.insert(frame_.end(), chunk, chunk + len);
      if (flag == kFlagLast) {
        frame_open_ = false;
        OnFrame(channel, frame_);
      }
      return;
    default:
      frame_open_ = false;
      RejectFrame("chunk flag " + Hex8(flag));
      return;
  }
}

// Unescaping waits until the frame is joined, because an escape sequence may be split between two
// chunks. Each check protects the indexing that follows it, so their order matters.
void ControllerModel::OnFrame(uint8_t channel, const std::vector<uint8_t>& escaped) {
  const std::optional<std::vector<uint8_t>> decoded = Unescape(escaped);
  if (!decoded) {
    RejectFrame("invalid escape");
    return;
  }
  const std::vector<uint8_t>& f = *decoded;
  // Ten bytes is the least that holds the header, flow byte, access code, address and checksum;
  // f[4] and the address at f[5] to f[8] can then be read.
  if (f.size() < kFrameOverhead + kMinLength) {
    RejectFrame("only " + std::to_string(f.size()) + " bytes");
    return;
  }
  if (f[0] != kStartByte) {
    RejectFrame("start byte " + Hex8(f[0]));
    return;
  }
  const size_t length = static_cast<size_t>(f[1]) << 8 | f[2];
  // The lower bound keeps the data range below from ending before it begins. A word read with its
  // tag byte has length 7 in a frame of 11 bytes.
  if (length < kMinLength || length + kFrameOverhead != f.size()) {
    RejectFrame("length field " + std::to_string(length) + " for " + std::to_string(f.size()) +
                " bytes");
    return;
  }
  if (f[3] != kFlowByte) {
    RejectFrame("flow byte " + Hex8(f[3]));
    return;
  }
  uint8_t sum = 0;
  for (size_t i = 3; i < 3 + length; ++i) sum ^= f[i];
  if (sum != f[3 + length]) {
    RejectFrame("checksum " + Hex8(f[3 + length]) + ", expected " + Hex8(sum));
    return;
  }
  // Counted before the access code is looked at, so a well-formed frame with an unserved code is
  // accepted, not rejected.
  ++stats_.frames_accepted;
  const uint8_t access = f[4];
  const uint32_t address = LoadLe32(&f[5]);
  // Data runs from byte 9 up to the checksum at 3 + length. Length 7 gives the single byte f[9];
  // length 6 gives none.
  const std::vector<uint8_t> data(f.begin() + 9, f.begin() + 3 + static_cast<ptrdiff_t>(length));
  if (access == kAccessReadWord) {
    OnRead(address, data);
  } else if (access == kAccessWriteBytes) {
    OnWrite(channel, address, data);
  } else {
    Note("access code " + Hex8(access) + " at " + Hex(address) + " not served");
  }
}

void ControllerModel::OnRead(uint32_t address, const std::vector<uint8_t>& data) {
  // The single data byte is the tag the answer carries back.
  if (data.size() != 1) {
    Note("word read at " + Hex(address) + " with " + std::to_string(data.size()) +
         " data bytes not answered");
    return;
  }
  ++stats_.word_reads;
  // Any address can be read, and bytes nobody wrote read as 0. flash_ is not one of the regions,
  // so programmed contents cannot be read back this way.
  const uint32_t word = PeekWord(address);
  Note("read " + Hex(address) + " = " + Hex(word));
  SendFrame(data[0], {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)});
}

// Stores the whole write first and looks at the command slots afterwards, so that OnSlotWritten
// sees the complete record even when one write carries all of it.
void ControllerModel::OnWrite(uint8_t channel, uint32_t address, const std::vector<uint8_t>& data) {
  ++stats_.byte_writes;
  ++stats_.write_frames_by_channel[channel];
  bool outside = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    if (uint8_t* p = ByteAt(at)) {
      *p = data[i];
    } else {
      // Bytes outside the regions are kept by address, so a later read returns them.
      other_memory_[at] = data[i];
      outside = true;
    }
  }
  if (outside) {
    Note("write of " + std::to_string(data.size()) + " bytes at " + Hex(address) +
         " reaches outside the mailbox");
  }
  if (BufferAt(address) != nullptr) {
    Note("data " + std::to_string(data.size()) + " bytes to " + Hex(address) + " on channel " +
         Hex8(channel));
  }
  // A write that touches neither of a slot's first two words triggers nothing, so the remaining
  // fields can be filled in beforehand.
  for (int s = 0; s < 2; ++s) {
    const uint32_t slot = kCommandSlotAddress[s];
    const bool code = Overlaps(address, data.size(), slot, 4);
    const bool marker = Overlaps(address, data.size(), slot + 4, 4);
    if (code || marker) OnSlotWritten(s, code, marker);
  }
}

uint8_t* ControllerModel::ByteAt(uint32_t address) {
  for (Region& r : regions_) {
    // Subtracting after the lower-bound test avoids computing base + size, which could wrap for a
    // region near the top of the address space.
    if (address >= r.base && address - r.base < r.bytes.size()) return &r.bytes[address - r.base];
  }
  return nullptr;
}

uint8_t ControllerModel::PeekByte(uint32_t address) const {
  for (const Region& r : regions_) {
    if (address >= r.base && address - r.base < r.bytes.size()) return r.bytes[address - r.base];
  }
  // Looked up with find, so that peeking at an unwritten address adds no entry.
  const auto it = other_memory_.find(address);
  return it == other_memory_.end() ? 0 : it->second;
}

uint32_t ControllerModel::PeekWord(uint32_t address) const {
  uint32_t word = 0;
  // Goes byte by byte, so the address need not be aligned and the word may cross from a region
  // into other memory.
  for (uint32_t i = 0; i < 4; ++i) word |= static_cast<uint32_t>(PeekByte(address + i)) << (8 * i);
  return word;
}

// Matches only the exact start of a data buffer; an address inside one gives null, and records
// naming it are rejected. The size test sets buffers apart from regions such as the chip ID word.
const std::vector<uint8_t>* ControllerModel::BufferAt(uint32_t address) const {
  for (const Region& r : regions_) {
    if (r.base == address && r.bytes.size() == kDataBufferSize) return &r.bytes;
  }
  return nullptr;
}

// Block-start and program records act when their code word is written (the record itself goes in
// first with code 0); block-end and image-end records, which keep code 0, act when the word with
// their marker is written.
void ControllerModel::OnSlotWritten(int slot, bool code_written, bool marker_written) {
  // Reads the record as it stands after the write. Start and program records hold the flash
  // address in w[1]; program adds the buffer in w[2] and length in w[3]; block end has its marker
  // in w[1], then buffer, length and check value. The slot is not cleared afterwards, so writing
  // the same code word again runs the record again.
  uint32_t w[5];
  for (uint32_t i = 0; i < 5; ++i) w[i] = PeekWord(kCommandSlotAddress[slot] + 4 * i);
  if (code_written && w[0] == kCodeBlockStart) {
    // A different size is only noted; TakeBlockStart erases kEraseSize bytes whatever the record
    // says.
    if (w[3] != kEraseSize) Note("block start with size field " + Hex(w[3]));
    TakeBlockStart(slot, w[1]);
  } else if (code_written && w[0] == kCodeProgram) {
    TakeProgram(slot, w[1], w[2], w[3]);
  } else if (code_written && w[0] != 0) {
    ++stats_.records_rejected;
    Note("slot " + std::to_string(slot) + ": unknown command code " + Hex(w[0]));
  } else if (marker_written && w[0] == 0 && w[1] == kBlockEndMarker) {
    TakeBlockEnd(w[2], w[3], w[4]);
  } else if (marker_written && w[0] == 0 && w[1] == kImageEndMarker) {
    TakeImageEnd();
  }
}

void ControllerModel::TakeBlockStart(int slot, uint32_t address) {
  ++stats_.block_starts;
  // A rejected record sends no event, so the tool gets no sign that a slot became free.
  if (address >= kFlashSize) {
    ++stats_.records_rejected;
    Note("block start at " + Hex(address) + " outside the flash");
    return;
  }
  // An erase that would run past the end of the flash is cut off there.
  const uint32_t end = std::min(kFlashSize, address + kEraseSize);
  std::fill(flash_.begin() + address, flash_.begin() + end, 0xFF);
  in_block_ = true;
  // The CRC restarts with the block, so each block's check covers only bytes sent since its own
  // start record.
  block_crc_ = kCrc32Init;
  stats_.update_complete = false;
  Note("slot " + std::to_string(slot) + ": block start at " + Hex(address) + ", erased " +
       Hex(address) + ".." + Hex(end - 1));
  // Reports the other slot as free, not the one just used: slot 0 answers with kEventSlotFree0 +
  // 1, slot 1 with kEventSlotFree0.
  SendEvent(kEventSlotFree0 + static_cast<uint32_t>(1 - slot));
}

void ControllerModel::TakeProgram(int slot, uint32_t address, uint32_t buffer, uint32_t length) {
  ++stats_.programs;
  const std::vector<uint8_t>* source = BufferAt(buffer);
  // The address is tested before the subtraction, so kFlashSize - address cannot wrap, and
  // comparing the length with what is left avoids overflow in address + length. At 16 bytes before
  // the end, a length of 16 passes and 17 is rejected.
  if (source == nullptr || length > kDataBufferSize || address >= kFlashSize ||
      length > kFlashSize - address) {
    ++stats_.records_rejected;
    Note("slot " + std::to_string(slot) + ": program of " + std::to_string(length) +
         " bytes from " + Hex(buffer) + " to " + Hex(address) + " rejected");
    return;
  }
  // NOR programming can only clear bits; what was not erased shows through.
  for (uint32_t i = 0; i < length; ++i) flash_[address + i] &= (*source)[i];
  // The CRC takes the bytes as sent, not as they ended up in flash, so programming over unerased
  // flash does not show in the block check. For example, 0x2A written over 0x15 leaves 0x00.
  if (in_block_) {
    block_crc_ = Crc32Update(block_crc_, std::span(source->data(), length));
  } else {
    Note("program record outside a block");
  }
  Note("slot " + std::to_string(slot) + ": program " + std::to_string(length) + " bytes from " +
       Hex(buffer) + " to " + Hex(address));
  SendEvent(kEventSlotFree0 + static_cast<uint32_t>(1 - slot));
}

// Compares the tool's check value with the CRC over the block's programmed bytes followed by the
// bytes this record names. Those last bytes enter only the CRC; flash_ is left alone here. An
// event goes out only when the check passes.
void ControllerModel::TakeBlockEnd(uint32_t buffer, uint32_t length, uint32_t check) {
  ++stats_.block_ends;
  // Recorded before any test, so the list also holds the values of rejected and failed block ends.
  stats_.check_values.push_back(check);
  const std::vector<uint8_t>* source = BufferAt(buffer);
  if (source == nullptr || length > kDataBufferSize || !in_block_) {
    ++stats_.checks_failed;
    ++stats_.records_rejected;
    Note("block end naming " + Hex(buffer) + " with " + std::to_string(length) +
         " bytes rejected" + (in_block_ ? "" : " (no block started)"));
    return;
  }
  // The result is not stored back into block_crc_, so the same block end sent again is judged
  // against the same running value.
  const uint32_t crc = Crc32Final(Crc32Update(block_crc_, std::span(source->data(), length)));
  // Unlike the one-time faults, this one fails every block end that gets this far, matching or
  // not.
  if (config_.faults.bad_check) {
    ++stats_.checks_failed;
    Note("fault: block end check " + Hex(check) + " failed on purpose (computed " + Hex(crc) + ")");
    return;
  }
  if (crc != check) {
    ++stats_.checks_failed;
    Note("block end check failed: record " + Hex(check) + ", computed " + Hex(crc));
    return;
  }
  ++stats_.checks_passed;
  Note("block end check " + Hex(check) + " passed");
  SendEvent(kEventBlockChecked);
}

// Sends no event. The flag holds until the next accepted block start clears it.
void ControllerModel::TakeImageEnd() {
  ++stats_.image_ends;
  stats_.update_complete = true;
  Note("image end: update complete");
}

// Events travel as frames with tag 0 and the code as a 4-byte value, the same shape as a word
// answer. The log shows only the low byte of the code, while stats_.events keeps all of it.
void ControllerModel::SendEvent(uint32_t code) {
  stats_.events.push_back(code);
  Note("event " + Hex8(static_cast<uint8_t>(code)));
  SendFrame(0, {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)});
}

// One frame in one input report: report ID 0, channel, chunk flag "last", chunk length, then the
// frame: start byte, body length big-endian, flow byte and the escaped body (tag, value least
// significant byte first, checksum 0xFF XOR the other body bytes).
void ControllerModel::SendFrame(uint8_t tag, const std::vector<uint8_t>& value) {
  // Tag 0x01 with value 78 56 34 12 gives checksum 0xF6, a body of six bytes and a length field of
  // 6.
  std::vector<uint8_t> body;
  body.push_back(tag);
  body.insert(body.end(), value.begin(), value.end());
  uint8_t sum = 0xFF;
  for (uint8_t b : body) sum ^= b;
  body.push_back(sum);

  ++stats_.input_reports;
  ++input_count_;
  // The bit is flipped after the checksum is computed and before escaping, so the report stays
  // well-formed and only its checksum no longer fits.
  if (!corrupted_ && config_.faults.corrupt_input == input_count_) {
    corrupted_ = true;
    body[1] ^= 0x01;
    Note("fault: input report " + std::to_string(input_count_) + " corrupted");
  }

  std::vector<uint8_t> escaped;
  for (uint8_t b : body) AppendEscaped(escaped, b);
  Report report{};
  report[1] = kReplyChannel;
  report[2] = kFlagLast;
  // Counts the bytes as sent, after escaping, while the length field below counts the body before
  // escaping. The four extra bytes are start, length and flow, which go out unescaped.
  report[3] = static_cast<uint8_t>(4 + escaped.size());
  report[4] = kStartByte;
  report[5] = static_cast<uint8_t>(body.size() >> 8);
  report[6] = static_cast<uint8_t>(body.size());
  report[7] = kFlowByte;
  std::copy(escaped.begin(), escaped.end(), report.begin() + 8);
  replies_.push_back(report);
}

bool ControllerModel::TakeClosingPacket(const uint8_t* data) {
  // In a tunnel report these four bytes are channel, flag, chunk length and first chunk byte, so
  // this test has to come before the report is treated as a chunk. Callers make sure the report is
  // 64 bytes long.
  if (LoadLe32(data + 1) != CMD_CLOSE_LINK) return false;
  ++stats_.closing_packets;
  stats_.closing_packet_number = LoadLe32(data + 5);
  stats_.session_ended = true;
  Note("closing packet, packet number " + std::to_string(stats_.closing_packet_number));
  return true;
}

// ---- replay ----

void ControllerModel::Diverge(std::string what) {
  // An answer the tool was given that the chip cannot have sent was edited into the capture:
  // the tool answered what it was given, so the difference is the capture's.
  const Recording& recording = *config_.replay;
  // Looks only at steps already replayed, since a later answer cannot have influenced the tool
  // yet, and blames the earliest impossible one.
  for (size_t i = 0; i < replay_next_ && i < recording.steps.size(); ++i) {
    const RecordedStep& step = recording.steps[i];
    if (step.kind != RecordedStep::Kind::kRead) continue;
    const std::string why = WhyNotAChipAnswer(step.bytes);
    if (why.empty()) continue;
    stats_.replay_changed_line = step.line;
    what = "the capture was changed at line " + std::to_string(step.line) + " (an answer the chip cannot send: " +
           why + "), not the tool: after it, " + what;
    break;
  }
  stats_.replay_divergence = std::move(what);
  Note("replay stopped: " + stats_.replay_divergence);
}

std::vector<Report> ControllerModel::Replay(const uint8_t* data, size_t len) {
  // The closing packet ends the session whatever the recording says, so that the server ends it
  // as it would with the chip.
  if (len == kReportSize) TakeClosingPacket(data);
  // After a difference the recording has nothing more to say: the tool is no longer the one
  // that was recorded.
  if (!stats_.replay_divergence.empty()) return {};
  const Recording& recording = *config_.replay;
  // Counted over the whole recording, because BeginSession restarts output_count_ while the replay
  // position carries on across sessions.
  const uint32_t number = stats_.replayed_outputs + 1;  // of the reports the tool wrote in it
  const std::string which = "report " + std::to_string(number) + " the tool wrote";
  if (replay_next_ >= recording.steps.size() ||
      recording.steps[replay_next_].kind != RecordedStep::Kind::kWritten) {
    const bool ended = replay_next_ >= recording.steps.size();
    Diverge(which + " is not in the recording, which " +
            (ended ? "ends after " + std::to_string(number - 1) + (number == 2 ? " report" : " reports") +
                         " written"
                   : "holds no report written at line " + std::to_string(recording.steps[replay_next_].line)) +
            "; received" + HexBytes(data, len));
    return {};
  }
  const RecordedStep& expected = recording.steps[replay_next_];
  // The length test comes first, so memcmp runs only on a full report. A shorter one that matches
  // as far as it goes is reported as differing from the byte where it ends.
  if (len != kReportSize || std::memcmp(data, expected.bytes.data(), kReportSize) != 0) {
    size_t at = 0;
    while (at < len && at < kReportSize && data[at] == expected.bytes[at]) ++at;
    Diverge(which + " differs from the recording (line " + std::to_string(expected.line) +
            ") from byte " + std::to_string(at) + ": expected" +
            HexBytes(expected.bytes.data(), kReportSize) + ", received" + HexBytes(data, len));
    return {};
  }
  ++replay_next_;
  ++stats_.replayed_outputs;
  std::vector<Report> answers;
  // Hands over all answers up to the next step that is not a read: written, read, read, written
  // returns two reports, and the replay then waits at the second written step.
  while (replay_next_ < recording.steps.size() &&
         recording.steps[replay_next_].kind == RecordedStep::Kind::kRead)
    answers.push_back(recording.steps[replay_next_++].bytes);
  input_count_ += static_cast<uint32_t>(answers.size());
  stats_.input_reports += static_cast<uint32_t>(answers.size());
  // A recorded disconnect takes effect along with this report; the answers gathered before it are
  // still returned.
  if (replay_next_ < recording.steps.size() &&
      recording.steps[replay_next_].kind == RecordedStep::Kind::kGone) {
    Note("replay: the controller is pulled out after " + which + ", as in the recording (line " +
         std::to_string(recording.steps[replay_next_].line) + ")");
    ++replay_next_;
    stats_.unplug_requested = true;
  }
  // Tested after the disconnect step is consumed, so a recording that ends by pulling out the
  // controller also counts as finished.
  if (replay_next_ == recording.steps.size()) stats_.replay_finished = true;
  return answers;
}

}  // namespace veltisp::emu
