// Stand-ins for the controller in the chip-protocol tests.
//
// ScriptedPort serves prepared input reports and records what the tool wrote. ChipPeer plays the
// chip's flash-programming routine: it decodes the tool's frames on its own (so a shared mistake
// in frame building cannot hide), keeps the state of the two command slots, answers reads with the
// events the chip would send, and writes a readable log of everything it saw.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "btflash/flash_display.h"
#include "btflash/report_port.h"

namespace veltisp::btflash::testing {

inline std::string Format(const char* format, auto... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// A report carrying a reply frame: L and the (already escaped) body bytes from byte 8.
inline Report ReplyReport(int length, const std::vector<uint8_t>& escapedBody) {
  Report report{};
  report[1] = 0x30;
  report[2] = 0xFF;
  report[3] = static_cast<uint8_t>(4 + escapedBody.size());
  report[4] = 0xAD;
  report[5] = static_cast<uint8_t>(length >> 8);
  report[6] = static_cast<uint8_t>(length);
  report[7] = 0xFF;
  for (size_t i = 0; i < escapedBody.size(); ++i) report[8 + i] = escapedBody[i];
  return report;
}

// A frame with `tag` and a four-byte value in one input report, written out without the tool's
// encoder: tag 0 is an event, tag 3 the answer to a word read.
inline Report ValueReport(uint8_t tag, uint32_t value) {
  std::vector<uint8_t> body = {tag, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16),
                               static_cast<uint8_t>(value >> 24)};
  uint8_t checksum = 0xFF;
  for (uint8_t b : body) checksum ^= b;
  body.push_back(checksum);
  std::vector<uint8_t> escaped;
  for (uint8_t b : body) {
    if (b == 0x11 || b == 0x13 || b == 0x5C) {
      escaped.push_back(0x5C);
      escaped.push_back(static_cast<uint8_t>(0xFF - b));
    } else {
      escaped.push_back(b);
    }
  }
  return ReplyReport(6, escaped);
}

inline Report EventReport(uint32_t value) { return ValueReport(0x00, value); }

// A port that cannot tell why: its failures carry a kind but no words, as a port may.
inline Status Silent(bool ok) { return ok ? Status::Ok() : Status(ErrorKind::kTimedOut, ""); }

class ScriptedPort : public ReportPort {
 public:
  using ReportPort::ReadReport;
  Status WriteReport(const Report& report) override {
    if (writeCalls++ == failWriteAt) return Silent(false);
    written.push_back(report);
    return Status::Ok();
  }
  Status ReadReport(Report& report, uint32_t limitMs) override {
    limits.push_back(limitMs);
    if (readCalls++ == failReadAt || input.empty()) return Silent(false);
    report = input.front();
    input.pop_front();
    return Status::Ok();
  }

  std::deque<Report> input;
  std::vector<Report> written;
  int writeCalls = 0;
  int readCalls = 0;
  int failWriteAt = -1;  // 0-based call number that fails
  int failReadAt = -1;
  std::vector<uint32_t> limits;  // the limit of every read
};

class ChipPeer : public ReportPort {
 public:
  using ReportPort::ReadReport;
  static constexpr uint32_t kSlots[2] = {0x81C02790, 0x81C027A4};
  static constexpr uint32_t kBuffers[3] = {0xA1C02800, 0xA1C04800, 0xA1C06800};

  Status WriteReport(const Report& report) override { return Silent(Accept(report)); }
  Status ReadReport(Report& report, uint32_t) override { return Silent(Answer(report)); }

  // Knobs for failure paths.
  bool answerBlockEnd = true;
  bool answerSlots = true;
  // Called with the log line of each complete frame; true refuses its last report.
  std::function<bool(const std::string&)> refuse;
  // Called after each logged write.
  std::function<void(const std::string&)> onLogged;

 private:
  bool Accept(const Report& report) {
    if (report[0] != 0 || report[3] < 1 || report[3] > 60) {
      violations.push_back("malformed report header");
      return true;
    }
    if (partial_.empty()) channel_ = report[1];
    if (report[1] != channel_) violations.push_back("channel changed inside a frame");
    const uint8_t flag = report[2];
    const bool first = partial_.empty();
    if (flag == 0x00 ? !first : flag == 0x80 ? first : flag != 0xFF) {
      violations.push_back(Format("unexpected chunk flag %02X", flag));
    }
    if (flag != 0xFF && report[3] != 60) violations.push_back("short chunk before the last");
    for (int i = 4 + report[3]; i < 64; ++i) {
      if (report[i] != 0) violations.push_back("report not zero-filled");
    }
    partial_.insert(partial_.end(), report.begin() + 4, report.begin() + 4 + report[3]);
    if (flag != 0xFF) return true;

    std::vector<uint8_t> frame;
    frame.swap(partial_);
    return HandleFrame(frame);
  }

  bool Answer(Report& report) {
    ++reads;
    // The answer to a word read comes before anything the chip has to say on its own.
    if (!answers_.empty()) {
      report = answers_.front();
      answers_.pop_front();
      return true;
    }
    if (f3Pending_) {
      if (!answerBlockEnd) return false;
      f3Pending_ = false;
      // The chip has worked through everything before the block end: both slots are free.
      busy_[0] = busy_[1] = false;
      order_.clear();
      return Event(0xF3, report);
    }
    if (!answerSlots) return false;
    if (!order_.empty()) {
      const int slot = order_.front();
      order_.pop_front();
      busy_[slot] = false;
      return Event(0xF0 + static_cast<uint32_t>(slot), report);
    }
    // Nothing in progress: the chip keeps announcing its free slots in turn.
    rotation_ = 1 - rotation_;
    return Event(0xF0 + static_cast<uint32_t>(rotation_), report);
  }

 public:
  std::vector<std::string> log;
  std::vector<std::string> violations;
  int reads = 0;
  // Flash contents as armed program records copied them out of the data buffers.
  std::map<uint32_t, std::vector<uint8_t>> flash;
  std::vector<uint8_t> dataChannels;  // channel of each data frame
  // Word reads as "s<slot> <word index>", in order (not in `log`, which keeps the writes).
  std::vector<std::string> wordReads;
  // Called before a word read is answered; may change the slot memory the answer is taken from.
  std::function<void(int slot, int word, std::array<uint8_t, 20>& memory)> beforeRead;

  // The log with every run of event reads cut down to its last entry, the one the tool took.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const std::string& line : log) {
      if (line.rfind("event", 0) == 0 && !steps.empty() && steps.back().rfind("event", 0) == 0) {
        steps.back() = line;
      } else {
        steps.push_back(line);
      }
    }
    return steps;
  }

 private:
  bool Event(uint32_t value, Report& report) {
    report = EventReport(value);
    log.push_back(Format("event %X", value));
    return true;
  }

  static uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
  }

  bool HandleFrame(const std::vector<uint8_t>& escaped) {
    std::vector<uint8_t> frame;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == 0x11 || escaped[i] == 0x13) violations.push_back("unescaped byte");
      if (escaped[i] != 0x5C) {
        frame.push_back(escaped[i]);
      } else if (i + 1 < escaped.size()) {
        frame.push_back(static_cast<uint8_t>(0xFF - escaped[++i]));
      } else {
        violations.push_back("escape at frame end");
      }
    }
    if (frame.size() < 10 || frame[0] != 0xAD || frame[3] != 0xFF ||
        static_cast<size_t>(frame[1] << 8 | frame[2]) != frame.size() - 4) {
      violations.push_back("bad frame header");
      return true;
    }
    uint8_t checksum = 0;
    for (size_t i = 3; i + 1 < frame.size(); ++i) checksum ^= frame[i];
    if (checksum != frame.back()) violations.push_back("bad frame checksum");
    const uint8_t access = frame[4];
    const uint32_t address = Word(frame, 5);
    const std::vector<uint8_t> data(frame.begin() + 9, frame.end() - 1);
    if (access == 0x02 && data.size() == 1) return AnswerRead(address, data[0]);
    if (access != 0x83) {
      violations.push_back(Format("unexpected access %02X", access));
      return true;
    }

    const int slot = address == kSlots[0] ? 0 : address == kSlots[1] ? 1 : -1;
    int buffer = -1;
    for (int b = 0; b < 3; ++b) {
      if (address == kBuffers[b]) buffer = b;
    }
    std::string line;
    if (buffer >= 0) {
      line = Format("data %02X %X %zu", channel_, address, data.size());
    } else if (slot >= 0 && data.size() == 20) {
      line = Format("rec s%d %X %X %X %X %X", slot, Word(data, 0), Word(data, 4), Word(data, 8),
                    Word(data, 12), Word(data, 16));
    } else if (slot >= 0 && data.size() == 4) {
      line = Format("code s%d %X", slot, Word(data, 0));
    } else {
      violations.push_back(Format("write of %zu bytes to %X", data.size(), address));
      return true;
    }
    if (buffer < 0 && channel_ != 0x30) violations.push_back("record not on 0x30");
    if (refuse && refuse(line)) return false;
    log.push_back(line);

    if (slot >= 0) std::copy(data.begin(), data.end(), slotMemory_[slot].begin());
    if (buffer >= 0) {
      dataChannels.push_back(channel_);
      buffers_[buffer] = data;
    } else if (data.size() == 20) {
      if (Word(data, 0) != 0) violations.push_back("record written with a non-zero code");
      staged_[slot] = data;
      if (Word(data, 4) == 0xFBFBFBFB) f3Pending_ = true;
    } else {
      Arm(slot, Word(data, 0));
    }
    if (onLogged) onLogged(line);
    return true;
  }

  // A word of a command slot, read back: tag 3 and the word as the slot holds it.
  bool AnswerRead(uint32_t address, uint8_t tag) {
    for (int slot = 0; slot < 2; ++slot) {
      const uint32_t offset = address - kSlots[slot];
      if (address < kSlots[slot] || offset >= 20 || offset % 4 != 0) continue;
      const int word = static_cast<int>(offset / 4);
      if (beforeRead) beforeRead(slot, word, slotMemory_[slot]);
      wordReads.push_back(Format("s%d %d", slot, word));
      std::vector<uint8_t> bytes(slotMemory_[slot].begin() + offset,
                                 slotMemory_[slot].begin() + offset + 4);
      answers_.push_back(ValueReport(tag, Word(bytes, 0)));
      return true;
    }
    violations.push_back(Format("read of %X", address));
    return true;
  }

  // The code word makes the staged record a command.
  void Arm(int slot, uint32_t code) {
    if (staged_[slot].size() != 20) {
      violations.push_back("code word without a record");
      return;
    }
    if (busy_[slot]) violations.push_back(Format("slot %d reused before the chip freed it", slot));
    busy_[slot] = true;
    order_.push_back(slot);
    if (code == 1) {
      const uint32_t from = Word(staged_[slot], 8);
      const uint32_t length = Word(staged_[slot], 12);
      for (int b = 0; b < 3; ++b) {
        if (from == kBuffers[b]) {
          if (buffers_[b].size() != length) violations.push_back("program length mismatch");
          flash[Word(staged_[slot], 4)] = buffers_[b];
        }
      }
    }
    staged_[slot].clear();
  }

  std::vector<uint8_t> partial_;
  uint8_t channel_ = 0;
  std::array<std::vector<uint8_t>, 2> staged_;
  std::array<std::array<uint8_t, 20>, 2> slotMemory_{};
  std::deque<Report> answers_;
  std::array<std::vector<uint8_t>, 3> buffers_;
  bool busy_[2] = {false, false};
  std::deque<int> order_;
  bool f3Pending_ = false;
  int rotation_ = 1;
};

// Records what the programmer reported for the screen.
class RecordingDisplay : public FlashDisplay {
 public:
  void ShowProgress(int percent) override { positions.push_back(percent); }
  void ShowCompleted() override {
    completed = true;
    positions.push_back(100);
  }

  std::vector<int> positions;  // every percentage reported, 100 for the end
  bool completed = false;
};

}  // namespace veltisp::btflash::testing
