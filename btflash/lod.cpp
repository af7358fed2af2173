// The LOD passes (measure, header, data) and the line sources they read. See lod.h.
//
// The passes treat every line as the fixed slot it was in the original image: a C string that
// they copy into a cleared buffer of 128 (header) or 256 (data) bytes before looking at it. The
// copy never reaches past the buffer or the line: a longer line is seen cut, a key at the very end
// of a line has an empty value, and the walk ends at the last line even when the length it was
// given is larger than the image.
#include "btflash/lod.h"

#include <algorithm>
#include <cstring>

namespace veltisp::btflash {

LodLines::~LodLines() = default;

size_t LodLines::length(size_t i) const { return line(i).size(); }

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr size_t kSectorMapKey = 1;
constexpr size_t kBaseKey = 2;
constexpr std::string_view kBase08000000 = "0x08000000";
constexpr std::string_view kBase02000000 = "0x02000000";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line as the passes see it: its text up to any NUL, and the length it adds to the position.
struct Slot {
  std::string_view text;
  size_t length;
};

Slot ReadSlot(const LodLines& lines, size_t i) {
  std::string_view text = lines.line(i);
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return {text.substr(0, nul), nul};
  return {text, std::max(lines.length(i), text.size())};
}

std::string_view Trim(std::string_view s) {
  size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

std::string_view StripParentheses(std::string_view s) {
  while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsLodChecksumLine(std::string_view line) {
  return line.size() >= 7 && line.substr(1, 6) == "checks";
}

bool ReadLodHex(std::string_view text, uint32_t& value) {
  size_t p = 0;
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      HexDigitValue(text[2]) >= 0) {
    p = 2;
  }
  uint32_t v = 0;
  int digits = 0;
  for (; p < text.size() && digits < 8; ++p, ++digits) {
    int d = HexDigitValue(text[p]);
    if (d < 0) break;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (digits == 0) return false;
  value = v;
  return true;
}

size_t MeasureLodImage(const LodLines& lines, LodMeasureDetail* detail) {
  size_t total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    Slot slot = ReadSlot(lines, i);
    total += slot.length;
    if (IsLodChecksumLine(slot.text)) {
      if (detail) *detail = {i + 1, true};
      return total;
    }
  }
  // No checksum line: the image ends with its last line rather than somewhere past it.
  if (detail) *detail = {lines.size(), false};
  return total;
}

bool ParseLodHeader(const LodLines& lines, size_t imageLength, LodImage& image,
                    LodHeaderDetail* detail) {
  image.family = kFamilyBase02000000;
  std::array<std::string, kLodRequiredKeys.size()> values;
  size_t position = 0;
  size_t i = 0;
  while (position < imageLength && i < lines.size()) {
    Slot slot = ReadSlot(lines, i++);
    position += slot.length;
    std::string_view buffer = slot.text.substr(0, kLodHeaderLineBuffer - 1);

    if (!buffer.empty() && buffer.front() == '@') {
      // The first address line ends the header, and the address it names decides the family,
      // whatever "$base" said before.
      uint32_t address = 0;
      if (ReadLodHex(buffer.substr(1), address)) {
        const bool base08 = (address & 0x0F000000u) == 0x08000000u;
        values[kBaseKey] = base08 ? kBase08000000 : kBase02000000;
        image.family = base08 ? kFamilyBase08000000 : kFamilyBase02000000;
      }
      break;
    }

    buffer = Trim(buffer);
    for (size_t k = 0; k < kLodRequiredKeys.size(); ++k) {
      const size_t at = buffer.find(kLodRequiredKeys[k]);
      if (at == std::string_view::npos) continue;
      // The character after the key is taken to be the "=" and skipped, whatever it is.
      const size_t from = at + kLodRequiredKeys[k].size() + 1;
      std::string_view value = from < buffer.size() ? buffer.substr(from) : std::string_view{};
      if (k == kSectorMapKey) value = StripParentheses(value);
      values[k] = value;
      if (k == kBaseKey) {
        image.family = value == kBase08000000 ? kFamilyBase08000000 : kFamilyBase02000000;
      }
      break;
    }
  }

  std::vector<std::string> missing;
  for (size_t k = 0; k < values.size(); ++k) {
    if (values[k].empty()) missing.emplace_back(kLodRequiredKeys[k]);
  }
  if (detail) {
    detail->linesRead = i;
    detail->missing = missing;
    detail->reason.clear();
    if (!missing.empty()) {
      detail->reason = "LOD header: no value for";
      for (size_t k = 0; k < missing.size(); ++k) {
        detail->reason += (k == 0 ? " " : ", ") + missing[k];
      }
      detail->reason += " (read " + std::to_string(i) + " lines)";
    }
    detail->values = std::move(values);
  }
  return missing.empty();
}

void ParseLodData(const LodLines& lines, size_t imageLength, LodImage& image) {
  LodBlock block;  // in progress; before any address line it collects words at address 0
  bool somethingRead = false;
  auto finishBlock = [&image, &block] {
    block.wordCount = static_cast<int32_t>(block.words.size());
    image.blocks.push_back(std::move(block));
    block = LodBlock{};
  };

  size_t position = 0;
  for (size_t i = 0; position < imageLength && i < lines.size(); ++i) {
    Slot slot = ReadSlot(lines, i);
    position += slot.length;
    std::string_view buffer = slot.text.substr(0, kLodDataLineBuffer - 1);
    if (buffer.empty()) continue;

    uint32_t value = 0;
    if (buffer.front() == '@') {
      if (!ReadLodHex(buffer.substr(1), value)) continue;
      if (somethingRead) finishBlock();
      block.address = value;
      somethingRead = true;
    } else if (HexDigitValue(buffer.front()) >= 0) {
      if (!ReadLodHex(buffer, value)) continue;
      block.words.push_back(value);
      somethingRead = true;
    }
  }
  if (somethingRead) finishBlock();
}

// ---------------------------------------------------------------------------------------------

LodTextLines::LodTextLines(size_t max_held_bytes) : max_held_bytes_(max_held_bytes) {}

std::string_view LodTextLines::line(size_t i) const {
  return std::string_view(held_).substr(lines_[i].offset, lines_[i].kept);
}

bool LodTextLines::Feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  if (const void* nul = std::memchr(bytes.data(), '\0', bytes.size())) {
    const size_t at = offset_ + static_cast<size_t>(static_cast<const char*>(nul) - bytes.data());
    error_ = "not a text file (NUL byte at offset " + std::to_string(at) + ")";
    return false;
  }
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!piece.empty()) {
      // One character more than is kept, so that a "\r" that turns out to end the line can go.
      if (!after_checksum_ && current_.size() <= kLodKeptLineChars) {
        current_.append(piece.substr(0, kLodKeptLineChars + 1 - current_.size()));
      }
      current_length_ += piece.size();
      current_ends_cr_ = piece.back() == '\r';
      offset_ += piece.size();
    }
    if (newline == std::string_view::npos) break;
    offset_ += 1;
    if (!EndLine()) return false;
    bytes.remove_prefix(newline + 1);
  }
  return true;
}

bool LodTextLines::Finish() {
  if (!error_.empty()) return false;
  if (current_length_ > 0) return EndLine();
  return true;
}

bool LodTextLines::EndLine() {
  size_t length = current_length_;
  if (current_ends_cr_) --length;
  const size_t kept = std::min({current_.size(), length, kLodKeptLineChars});
  const bool held = !after_checksum_;
  if (held) {
    const size_t need = held_.size() + kept + (lines_.size() + 1) * sizeof(Held);
    if (need > max_held_bytes_) {
      error_ = "too large for a LOD image (more than " + std::to_string(lines_.size()) +
               " lines before a checksum line)";
      return false;
    }
    lines_.push_back({held_.size(), kept, length});
    held_.append(current_, 0, kept);
    if (IsLodChecksumLine(line(lines_.size() - 1))) after_checksum_ = true;
  } else {
    ++trailing_lines_;
  }
  current_.clear();
  current_length_ = 0;
  current_ends_cr_ = false;
  return true;
}

}  // namespace veltisp::btflash
