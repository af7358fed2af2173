// The LOD passes (measure, header, data) and the line sources they read. See lod.h.
//
// The passes treat every line as the fixed slot it was in the original image: a C string that
// they copy into a cleared buffer of 128 (header) or 256 (data) bytes before looking at it. The
// copy never reaches past the buffer or the line: a longer line is seen cut, a key at the very end
// of a line has an empty value, and the walk ends at the last line even when the length it was
// given is larger than the image.
#include "btflash/lod.h"

#include "base/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace veltisp::btflash {

LodLines::~LodLines() = default;

// Right only where line() gives the whole line; a source that keeps long lines cut has to report
// the full length itself.
size_t LodLines::length(size_t i) const { return line(i).size(); }

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// This and kBaseKey are positions in kLodRequiredKeys and must follow any change of its order.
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

// Without a NUL the length is the full one, so a line the source keeps cut still moves the
// position by all its characters. With a NUL, both the text and the length stop there.
Slot ReadSlot(const LodLines& lines, size_t i) {
  std::string_view text = lines.line(i);
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return {text.substr(0, nul), nul};
  // Asking for the length after the text is fine for LodStreamLines: its Seek returns at once for
  // the current line, so `text` still points at live characters.
  return {text, std::max(lines.length(i), text.size())};
}

std::string_view Trim(std::string_view s) {
  size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Takes parentheses of either kind off both ends, paired or not: "((1,2)" becomes "1,2". Those
// further in stay.
std::string_view StripParentheses(std::string_view s) {
  while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first character may be anything, but "checks" must start at the second: "#checksum" matches,
// " #checksum" does not.
bool IsLodChecksumLine(std::string_view line) {
  return line.size() >= 7 && line.substr(1, 6) == "checks";
}

// Reads up to eight digits from the very first character, with no white space skipped. `used`
// counts the prefix too: "0x12G4" gives 0x12 with 4 used. On failure neither output is written.
bool ReadLodHex(std::string_view text, uint32_t& value, size_t* used) {
  size_t p = 0;
  // The prefix counts only when a digit follows it; "0xZZ" is read as the number 0 with one
  // character used.
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      HexDigitValue(text[2]) >= 0) {
    p = 2;
  }
  uint32_t v = 0;
  int digits = 0;
  // Eight digits fill the 32 bits, so the shift loses nothing. Leading zeros count as digits:
  // "0000000012" gives 0 and leaves "12" unread.
  for (; p < text.size() && digits < 8; ++p, ++digits) {
    int d = HexDigitValue(text[p]);
    if (d < 0) break;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (digits == 0) return false;
  value = v;
  if (used) *used = p;
  return true;
}

// Adds up slot lengths up to and including the first checksum line: lines of 10, 8 and 18
// characters, the last a checksum line, give 36. The other passes advance their position by the
// same ReadSlot lengths, so the three must keep using one measure.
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

// True when every required key ended up with a non-empty value. A key is found anywhere in a line,
// and a later line with the same key replaces the earlier value, even by an empty one.
// `image.family` is set whatever the result.
bool ParseLodHeader(const LodLines& lines, size_t imageLength, LodImage& image,
                    LodHeaderDetail* detail) {
  image.family = kFamilyBase02000000;
  std::array<std::string, kLodRequiredKeys.size()> values;
  size_t position = 0;
  size_t i = 0;
  // The position is tested before a line is read, so a line that begins inside the image is taken
  // whole.
  while (position < imageLength && i < lines.size()) {
    // Stepping `i` here makes it the number of lines read, the address line included, by the time
    // the loop ends.
    Slot slot = ReadSlot(lines, i++);
    position += slot.length;
    // One character less than the buffer, the room its terminating NUL would take.
    std::string_view buffer = slot.text.substr(0, kLodHeaderLineBuffer - 1);

    // Tested before trimming: an "@" behind a blank does not end the header.
    if (!buffer.empty() && buffer.front() == '@') {
      // The first address line ends the header, and the address it names decides the family,
      // whatever "$base" said before.
      uint32_t address = 0;
      if (ReadLodHex(buffer.substr(1), address)) {
        // Only bits 24 to 27 decide: 0x08010000 and 0x38000000 both count as the 0x08000000 base,
        // and every other value of those bits as 0x02000000.
        const bool base08 = (address & 0x0F000000u) == 0x08000000u;
        values[kBaseKey] = base08 ? kBase08000000 : kBase02000000;
        image.family = base08 ? kFamilyBase08000000 : kFamilyBase02000000;
      }
      // An "@" without a readable number ends the header too, but leaves the base and family as
      // they were.
      break;
    }

    buffer = Trim(buffer);
    for (size_t k = 0; k < kLodRequiredKeys.size(); ++k) {
      const size_t at = buffer.find(kLodRequiredKeys[k]);
      if (at == std::string_view::npos) continue;
      // The character after the key is taken to be the "=" and skipped, whatever it is.
      const size_t from = at + kLodRequiredKeys[k].size() + 1;
      // With the key at the very end, `from` is one past the size, where substr would throw.
      std::string_view value = from < buffer.size() ? buffer.substr(from) : std::string_view{};
      if (k == kSectorMapKey) value = StripParentheses(value);
      values[k] = value;
      if (k == kBaseKey) {
        // An exact text comparison: "0x8000000" is the same number but selects the 0x02000000
        // family, unless a later address line decides otherwise.
        image.family = value == kBase08000000 ? kFamilyBase08000000 : kFamilyBase02000000;
      }
      // One line feeds one key, the first in the order of kLodRequiredKeys that occurs in it.
      break;
    }
  }

  std::vector<std::string> missing;
  for (size_t k = 0; k < values.size(); ++k) {
    // A key that is present with nothing after it counts as missing, just like an absent one.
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
    // The values are moved out, so this has to come after the search for missing ones.
    detail->values = std::move(values);
  }
  return missing.empty();
}

// The first character alone decides what a line can be: "@" for an address, a hexadecimal digit
// for a word. There is no trimming, so an indented word is ignored.
LodDataLine ReadLodDataLine(std::string_view text, size_t length) {
  LodDataLine line;
  line.seen = text.substr(0, kLodDataLineBuffer - 1);
  line.length = length;
  if (line.seen.empty()) return line;
  size_t used = 0;
  if (line.seen.front() == '@') {
    if (ReadLodHex(line.seen.substr(1), line.value, &used)) {
      line.kind = LodDataLine::Kind::kAddress;
      // Counts the "@" as well: "@0x08010000" has 11 characters used.
      line.used = used + 1;
    }
  } else if (HexDigitValue(line.seen.front()) >= 0) {
    if (ReadLodHex(line.seen, line.value, &used)) {
      line.kind = LodDataLine::Kind::kWord;
      line.used = used;
    }
  }
  return line;
}

LodDataSink::~LodDataSink() = default;
void LodDataSink::Line(size_t, const LodDataLine&) {}
void LodDataSink::Word(uint32_t) {}

void WalkLodData(const LodLines& lines, size_t imageLength, LodDataSink& sink) {
  // The block in progress; before any address line it collects words at address 0.
  bool somethingRead = false;
  uint32_t address = 0;
  size_t words = 0;
  size_t firstLine = 0;

  size_t position = 0;
  for (size_t i = 0; position < imageLength && i < lines.size(); ++i) {
    const Slot slot = ReadSlot(lines, i);
    position += slot.length;
    const LodDataLine line = ReadLodDataLine(slot.text, slot.length);
    sink.Line(i, line);
    if (line.kind == LodDataLine::Kind::kAddress) {
      // Two address lines in a row report a block of 0 words for the first.
      if (somethingRead) sink.Block(address, words, firstLine);
      address = line.value;
      words = 0;
      firstLine = i;
      somethingRead = true;
    } else if (line.kind == LodDataLine::Kind::kWord) {
      // Reached only by words ahead of any address line; otherwise the block's first line is its
      // address line.
      if (!somethingRead) firstLine = i;
      sink.Word(line.value);
      ++words;
      somethingRead = true;
    }
  }
  // No address line follows the last block, so it is closed here.
  if (somethingRead) sink.Block(address, words, firstLine);
}

namespace {

// Fills the main block list, words and all.
class BlockListSink final : public LodDataSink {
 public:
  explicit BlockListSink(LodImage& image) : image_(image) {}
  void Word(uint32_t word) override { words_.push_back(word); }
  void Block(uint32_t address, size_t, size_t) override {
    LodBlock block;
    block.address = address;
    block.words = std::move(words_);
    image_.blocks.push_back(std::move(block));
    // A moved-from vector has no guaranteed contents; the next block must begin with an empty one.
    words_ = {};
  }

 private:
  LodImage& image_;
  std::vector<uint32_t> words_;
};

std::string Hex32(uint32_t v) { return Hex(v, 8); }

// Up to 20 characters of `s` in double quotes, bytes outside printable ASCII as \xNN, and "..."
// when more was ignored than is shown.
std::string Quote(std::string_view s, size_t ignored) {
  constexpr size_t kShown = 20;
  std::string out = "\"";
  for (size_t k = 0; k < s.size() && k < kShown; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x" + HexDigits(c, 2);
    }
  }
  out += "\"";
  if (ignored > std::min(s.size(), kShown)) out += "...";
  return out;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Appends to the blocks already in `image` and does not clear them.
void ParseLodData(const LodLines& lines, size_t imageLength, LodImage& image) {
  BlockListSink sink(image);
  WalkLodData(lines, imageLength, sink);
}

Result<LodImage> ReadLodImage(const LodLines& lines) {
  const size_t length = MeasureLodImage(lines);
  LodImage image;
  LodHeaderDetail header;
  // Stops before the data pass, so an image lacking a required value yields no blocks at all.
  if (!ParseLodHeader(lines, length, image, &header)) return Status(ErrorKind::kBadInput, header.reason);
  ParseLodData(lines, length, image);
  return image;
}

// ---------------------------------------------------------------------------------------------

LodDataSurvey::LodDataSurvey(uint8_t family, size_t headerLines)
    : flash_base_(LodFlashBase(family)), header_lines_(headerLines) {}

// Takes a zero-based index and stores a line number counted from 1. Past the listing limit the
// text is dropped but the count goes on, which is why callers may pass an empty text then.
void LodDataSurvey::Warn(size_t index, std::string text) {
  if (warnings_.size() < kListedWarnings) warnings_.push_back({index + 1, std::move(text)});
  ++warning_count_;
}

void LodDataSurvey::Line(size_t index, const LodDataLine& line) {
  const bool inHeader = index < header_lines_;
  // Counting alone costs nothing; a warning beyond the listed ones is not worth its text.
  const bool listing = warnings_.size() < kListedWarnings;
  if (line.seen.empty()) return;
  const char first = line.seen.front();

  // Address lines are left out, since the header pass needs only the number at their start; what
  // follows it is reported further down.
  if (inHeader && first != '@' && line.length > kLodHeaderLineBuffer - 1) {
    Warn(index, listing ? "header line of " + std::to_string(line.length) +
                              " characters: the header pass reads only the first " +
                              std::to_string(kLodHeaderLineBuffer - 1)
                        : std::string());
  }

  if (line.kind == LodDataLine::Kind::kIgnored) {
    if (first == '@') {
      Warn(index, listing ? "address line without a hexadecimal digit after \"@\": ignored whole"
                          : std::string());
    } else if (first != '#' && !inHeader) {
      Warn(index, listing ? "not a header, comment, address or data line (it starts with " +
                                Quote(line.seen.substr(0, 1), 1) + "): ignored whole"
                          : std::string());
    }
    return;
  }

  // Measured against the full length, not the cut text: a line of 300 characters with 8 used has
  // 292 ignored, more than `rest` can show.
  const size_t ignored = line.length - line.used;
  if (ignored == 0) return;
  if (!listing) {
    Warn(index, {});
    return;
  }
  const bool address = line.kind == LodDataLine::Kind::kAddress;
  const std::string what = address ? "address" : "word";
  const std::string kind = address ? "address line" : "data line";
  const std::string_view rest = line.seen.substr(line.used);
  const std::string_view number = line.seen.substr(address ? 1 : 0, line.used - (address ? 1 : 0));
  const bool prefixed = number.size() >= 3 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
  const size_t digits = number.size() - (prefixed ? 2 : 0);
  const std::string readAs = "read as " + Hex32(line.value);
  const std::string ignoredText = Plural(ignored, "character", "characters") + " " +
                                  Quote(rest, ignored) + " ignored";
  std::string text;
  // A digit right behind the number means ReadLodHex stopped at its limit: "123456789" is read as
  // 12345678 and the "9" is left.
  if (!rest.empty() && HexDigitValue(rest.front()) >= 0) {
    text = kind + ": more than 8 hexadecimal digits; " + readAs + ", the other " + ignoredText;
  } else if (digits < 8 && !rest.empty() &&
             kWhiteSpace.find(rest.front()) == std::string_view::npos) {
    // Fewer than eight digits, then something other than a blank: in "12G4" the "G" cuts the word
    // to 0x12. After a full eight digits the same character falls to the last case.
    text = kind + ": " + Quote(rest.substr(0, 1), 1) + " inside the " + what +
           " is not hexadecimal; " + readAs + ", " + ignoredText;
  } else {
    text = kind + ": after the " + what + " (" + readAs + "), " + ignoredText;
  }
  Warn(index, std::move(text));
}

void LodDataSurvey::Word(uint32_t) { ++word_count_; }

void LodDataSurvey::Block(uint32_t address, size_t words, size_t firstLine) {
  ++block_count_;
  // Counted from 1, so it can also mark ownership below, where 0 stands for a byte no block has
  // written.
  const size_t line = firstLine + 1;
  if (blocks_.size() < kListedBlocks) blocks_.push_back({address, words, line});

  const uint64_t start = address;
  // 64 bits keep the end from wrapping: two words at 0xFFFFFFFC end at 0x100000004.
  const uint64_t end = start + uint64_t{4} * words;
  const uint64_t flashStart = flash_base_;
  const uint64_t flashEnd = flashStart + kLodFlashSize;
  const bool listing = warnings_.size() < kListedWarnings;
  const std::string block = listing ? "block at " + Hex32(address) + " (" +
                                          Plural(words, "word", "words") + ")"
                                    : std::string();
  const std::string flash = listing ? " the flash (" + Hex32(flash_base_) + " to " +
                                          Hex32(static_cast<uint32_t>(flashEnd - 1)) + ")"
                                    : std::string();
  // A block without words still names where its block-start record points.
  if (words == 0) {
    if (start < flashStart || start >= flashEnd) Warn(firstLine, block + " starts outside" + flash);
    return;
  }
  if (end <= flashStart || start >= flashEnd) {
    Warn(firstLine, block + " lies outside" + flash);
    return;
  }
  // A block can stick out at either end or both; the part inside still goes through the overlap
  // check.
  if (start < flashStart) {
    Warn(firstLine, block + " starts " + std::to_string(flashStart - start) +
                        " bytes before" + flash);
  }
  if (end > flashEnd) {
    Warn(firstLine, block + " ends " + std::to_string(end - flashEnd) + " bytes past the end of" +
                        flash);
  }

  if (owner_.empty()) owner_.resize(kLodFlashSize / kOwnerPage);
  // From here on, offsets into the flash, clamped to it: with the flash at 0x08000000, four words
  // at 0x07FFFFF8 give `from` 0 and `to` 8.
  const size_t from = static_cast<size_t>(std::max(start, flashStart) - flashStart);
  const size_t to = static_cast<size_t>(std::min(end, flashEnd) - flashStart);
  size_t overlapped = 0;
  size_t firstAt = 0;
  uint64_t firstOwner = 0;
  for (size_t b = from; b < to; ++b) {
    // Pages are made when a block first touches them, so memory grows with the flash covered
    // rather than with its full size.
    std::unique_ptr<uint64_t[]>& page = owner_[b / kOwnerPage];
    if (!page) page = std::make_unique<uint64_t[]>(kOwnerPage);  // zeroed: no owner
    uint64_t& owner = page[b % kOwnerPage];
    if (owner != 0) {
      // Only the first byte written again and its owner are named; the count may include bytes of
      // other blocks.
      if (overlapped == 0) {
        firstAt = b;
        firstOwner = owner;
      }
      ++overlapped;
    }
    // The latest block takes the byte over, so a third one is compared with the last writer.
    owner = line;
  }
  if (overlapped > 0) {
    Warn(firstLine, listing ? block + " overlaps the block of line " +
                                  std::to_string(firstOwner) + ": " +
                                  Plural(overlapped, "byte", "bytes") + " from " +
                                  Hex32(static_cast<uint32_t>(flashStart + firstAt)) +
                                  " are written again"
                            : std::string());
  }
}

// ---------------------------------------------------------------------------------------------

size_t LodLineSplitter::Take(std::string_view bytes) {
  // A finished line stays readable until the next call, which clears it here. Each call takes at
  // most one line and returns the bytes consumed, so callers loop until the input is used up.
  if (complete_) {
    current_.clear();
    length_ = 0;
    ends_cr_ = false;
    complete_ = false;
  }
  const size_t newline = bytes.find('\n');
  const std::string_view piece = bytes.substr(0, newline);
  // An empty piece must leave `ends_cr_` alone: when "ab\r" and "\n" arrive in separate calls, the
  // line is still "ab".
  if (!piece.empty()) {
    // One character more than is kept, so that a "\r" that turns out to end the line can go.
    if (current_.size() <= kLodKeptLineChars) {
      current_.append(piece.substr(0, kLodKeptLineChars + 1 - current_.size()));
    }
    // Counts the characters that were not kept as well.
    length_ += piece.size();
    ends_cr_ = piece.back() == '\r';
  }
  if (newline == std::string_view::npos) return bytes.size();
  Complete();
  return newline + 1;
}

// Gives the last line when no newline ended it. Input that ends in a newline has nothing pending,
// so no extra empty line appears.
bool LodLineSplitter::Finish() {
  if (complete_) {
    current_.clear();
    length_ = 0;
    ends_cr_ = false;
    complete_ = false;
  }
  if (length_ == 0) return false;
  Complete();
  return true;
}

void LodLineSplitter::Complete() {
  // Drops a single "\r": "abc\r" goes from length 4 to 3. The flag is set only after a character
  // was counted, so the length cannot go below zero.
  if (ends_cr_) --length_;
  current_.resize(std::min({current_.size(), length_, kLodKeptLineChars}));
  complete_ = true;
}

// ---------------------------------------------------------------------------------------------

LodTextLines::LodTextLines(size_t max_held_bytes) : max_held_bytes_(max_held_bytes) {}

// The view points into `held_` and may dangle once more text is fed. `i` is not checked.
std::string_view LodTextLines::line(size_t i) const {
  return std::string_view(held_).substr(lines_[i].offset, lines_[i].kept);
}

bool LodTextLines::Feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  // The whole chunk is searched before any of it is split, so a chunk with a NUL adds no lines.
  // Once set, the error makes every later call fail.
  if (const void* nul = std::memchr(bytes.data(), '\0', bytes.size())) {
    const size_t at = offset_ + static_cast<size_t>(static_cast<const char*>(nul) - bytes.data());
    error_ = "not a text file (NUL byte at offset " + std::to_string(at) + ")";
    return false;
  }
  while (!bytes.empty()) {
    const size_t took = splitter_.Take(bytes);
    offset_ += took;
    bytes.remove_prefix(took);
    if (splitter_.complete() && !EndLine()) return false;
  }
  return true;
}

bool LodTextLines::Finish() {
  if (!error_.empty()) return false;
  if (splitter_.Finish()) return EndLine();
  return true;
}

bool LodTextLines::EndLine() {
  // Lines after the checksum line are counted but not stored, so they do not use up the limit.
  if (after_checksum_) {
    ++trailing_lines_;
    return true;
  }
  const std::string_view text = splitter_.line();
  // Counts the text and one record per line, this one included, so that many empty lines reach the
  // limit too.
  const size_t need = held_.size() + text.size() + (lines_.size() + 1) * sizeof(Held);
  if (need > max_held_bytes_) {
    error_ = "too large for a LOD image (more than " + std::to_string(lines_.size()) +
             " lines before a checksum line)";
    return false;
  }
  // Must come before the append: the present size of `held_` is where this line's text will start.
  lines_.push_back({held_.size(), text.size(), splitter_.length()});
  held_.append(text);
  if (IsLodChecksumLine(text)) after_checksum_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------

LodTextSource::~LodTextSource() = default;

namespace {
constexpr size_t kStreamBuffer = size_t{64} << 10;
constexpr const char* kChanged = "the file changed while it was read";

std::string NulAt(size_t offset) {
  return "not a text file (NUL byte at offset " + std::to_string(offset) + ")";
}
}  // namespace

// Keeps the first reason, so an outer caller's more general one cannot replace it. Returns false
// so that callers can return its result directly.
bool LodStreamLines::Fail(std::string why) const {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// Reads the source once from start to end to count the lines. It has to succeed before lines can
// be read: Seek refuses any index not below `lines_`, and Fill reads into the buffer sized here.
// With `has_current_` cleared, the next Seek rewinds the source.
bool LodStreamLines::Scan() {
  lines_ = 0;
  trailing_lines_ = 0;
  has_current_ = false;
  error_.clear();
  if (!source_.Rewind()) return Fail(source_.error());
  buffer_.resize(kStreamBuffer);
  LodLineSplitter splitter;
  bool afterChecksum = false;
  auto endLine = [&] {
    if (afterChecksum) {
      ++trailing_lines_;
    } else {
      ++lines_;
      afterChecksum = IsLodChecksumLine(splitter.line());
    }
  };
  size_t offset = 0;
  for (;;) {
    size_t got = 0;
    if (!source_.Read(buffer_.data(), buffer_.size(), got)) {
      // No line may be served from a scan that broke off.
      lines_ = 0;
      return Fail(source_.error());
    }
    if (got == 0) break;
    std::string_view bytes(buffer_.data(), got);
    if (const void* nul = std::memchr(bytes.data(), '\0', bytes.size())) {
      lines_ = 0;
      return Fail(NulAt(offset + static_cast<size_t>(static_cast<const char*>(nul) - bytes.data())));
    }
    offset += got;
    while (!bytes.empty()) {
      bytes.remove_prefix(splitter.Take(bytes));
      if (splitter.complete()) endLine();
    }
  }
  if (splitter.Finish()) endLine();
  return true;
}

// False means either the end or a failure; `error_` tells which.
bool LodStreamLines::Fill() const {
  if (source_ended_) return false;
  size_t got = 0;
  if (!source_.Read(buffer_.data(), buffer_.size(), got)) return Fail(source_.error());
  if (got == 0) {
    source_ended_ = true;
    return false;
  }
  // Scan accepted the source without a NUL, so one found now was not there before.
  if (std::memchr(buffer_.data(), '\0', got)) return Fail(kChanged);
  buffer_at_ = 0;
  buffer_end_ = got;
  return true;
}

bool LodStreamLines::Next() const {
  for (;;) {
    if (buffer_at_ == buffer_end_ && !Fill()) {
      // Finish hands out a last line without a newline once; the following call finds nothing
      // pending and ends here.
      if (!error_.empty() || !splitter_.Finish()) return false;
      break;
    }
    buffer_at_ += splitter_.Take(std::string_view(buffer_.data() + buffer_at_, buffer_end_ - buffer_at_));
    if (splitter_.complete()) break;
  }
  current_ = has_current_ ? current_ + 1 : 0;
  has_current_ = true;
  return true;
}

// Going forward reads on from the current line; going back rewinds and reads from the start again,
// so access in rising order costs one pass.
bool LodStreamLines::Seek(size_t i) const {
  if (!error_.empty() || i >= lines_) return false;
  if (has_current_ && current_ == i) return true;
  if (!has_current_ || i < current_) {
    has_current_ = false;
    buffer_at_ = buffer_end_ = 0;
    source_ended_ = false;
    splitter_ = LodLineSplitter{};
    if (!source_.Rewind()) return Fail(source_.error());
  }
  while (!has_current_ || current_ < i) {
    // Scan counted this line, so running out early means a change. If Next recorded a read error,
    // Fail keeps that one.
    if (!Next()) return Fail(kChanged);
  }
  return true;
}

// The view lasts until another line is sought. A failure looks like an empty line here, and only
// `error_` tells the two apart.
std::string_view LodStreamLines::line(size_t i) const {
  return Seek(i) ? splitter_.line() : std::string_view{};
}

size_t LodStreamLines::length(size_t i) const { return Seek(i) ? splitter_.length() : 0; }

}  // namespace veltisp::btflash
