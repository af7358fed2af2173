// The LOD firmware image: where its lines come from, and the two passes that read it.
//
// A LOD image is a line-oriented text: header lines ("#$key=value"), address lines ("@" and 8
// hexadecimal digits), data lines (one 32-bit word in hexadecimal) and a closing "#checksum=" line.
// MeasureLodImage finds the image length T, ParseLodHeader decides whether the image is usable and
// which flash base family it targets, and ParseLodData turns address and data lines into blocks;
// ReadLodImage runs all three as the update does. The passes keep no state between calls; the
// caller owns the LodImage they fill.
// WalkLodData is the data pass with the blocks left to a sink: ParseLodData keeps their words,
// LodDataSurvey (for `veltisp-cli inspect`) keeps only counts and what the passes pass over.
//
// Not here: where the built-in image lives (firmware/embedded_image.h), opening files (the caller
// feeds the bytes to LodTextLines or hands a LodTextSource to LodStreamLines), and any checking of
// the checksum line, which nothing verifies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "btflash/lod_types.h"

namespace veltisp::btflash {

// The lines of one image, in order. A line holds no terminator. It is treated as a C string: a
// NUL character ends it (what follows is padding).
class LodLines {
 public:
  virtual ~LodLines();
  virtual size_t size() const = 0;
  // The text of line i (i < size()). A source may hold only the first kLodKeptLineChars
  // characters of a longer line: the passes look at no more than that. The view may end with the
  // next call for another line (LodStreamLines holds one line at a time).
  virtual std::string_view line(size_t i) const = 0;
  // The full length of line i, which counts towards the image length even where only the first
  // characters are held. By default the length of line(i).
  virtual size_t length(size_t i) const;
};

// The passes copy a line into a buffer of this size (with its NUL) before looking at it; a longer
// line is seen cut to 127 characters by the header pass and to 255 by the data pass.
inline constexpr size_t kLodHeaderLineBuffer = 128;
inline constexpr size_t kLodDataLineBuffer = 256;
inline constexpr size_t kLodKeptLineChars = kLodDataLineBuffer - 1;

// Lines held in memory, one string each (tests, small images).
class VectorLodLines final : public LodLines {
 public:
  VectorLodLines() = default;
  explicit VectorLodLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  VectorLodLines(std::initializer_list<std::string> lines) : lines_(lines) {}
  size_t size() const override { return lines_.size(); }
  std::string_view line(size_t i) const override { return lines_[i]; }

 private:
  std::vector<std::string> lines_;
};

// Cuts a LOD text that arrives in pieces into lines, for LodTextLines and LodStreamLines alike,
// so that the two cannot disagree on where a line ends. Lines end at "\n"; a "\r" right before it
// (or at the very end of the text) belongs to the terminator. Of each line it holds the first
// kLodKeptLineChars characters and counts the full length, so a line of any size costs the same.
class LodLineSplitter {
 public:
  // Takes the bytes of `bytes` up to and including its first "\n" (all of them when there is
  // none) and answers how many it took. When it took a "\n", a line is complete: line() and
  // length() describe it until the next Take or Finish.
  size_t Take(std::string_view bytes);
  // At the end of the text: completes a last line that has no "\n"; false when there is none.
  bool Finish();
  bool complete() const { return complete_; }
  std::string_view line() const { return current_; }
  size_t length() const { return length_; }

 private:
  void Complete();

  std::string current_;  // first characters of the line, one more while it may end with "\r"
  size_t length_ = 0;
  bool ends_cr_ = false;
  bool complete_ = false;
};

// The lines of a LOD text that arrives in pieces (fuzz input, tests), held in memory: the first
// kLodKeptLineChars characters and the full length of each (see LodLineSplitter). It stops
// holding lines after the first checksum line (characters 1 to 6 "checks"), where the image ends
// for the passes, but keeps checking the rest of the text.
// Refuses (Feed/Finish answer false, error() says why) text with a NUL byte and text whose held
// lines would need more than `max_held_bytes` of memory.
class LodTextLines final : public LodLines {
 public:
  static constexpr size_t kDefaultMaxHeldBytes = size_t{256} << 20;

  explicit LodTextLines(size_t max_held_bytes = kDefaultMaxHeldBytes);
  bool Feed(std::string_view bytes);
  bool Finish();  // ends the last line when the text does not end with "\n"
  const std::string& error() const { return error_; }
  // Lines seen after the first checksum line (not held).
  size_t trailingLines() const { return trailing_lines_; }

  size_t size() const override { return lines_.size(); }
  std::string_view line(size_t i) const override;
  size_t length(size_t i) const override { return lines_[i].length; }

 private:
  struct Held {
    size_t offset;  // into held_
    size_t kept;    // characters held
    size_t length;  // full length
  };
  bool EndLine();

  size_t max_held_bytes_;
  std::string held_;
  std::vector<Held> lines_;
  LodLineSplitter splitter_;
  bool after_checksum_ = false;
  size_t trailing_lines_ = 0;
  size_t offset_ = 0;  // bytes fed so far
  std::string error_;
};

// Where LodStreamLines reads a LOD text from: a file, or bytes in memory. It must give the same
// bytes every time it starts again.
class LodTextSource {
 public:
  virtual ~LodTextSource();
  // Goes back to the first byte. False when it cannot (error() says why).
  virtual bool Rewind() = 0;
  // Reads up to `capacity` bytes into `buffer` and sets `got` (0 at the end of the text). False
  // on a read error (error() says why).
  virtual bool Read(char* buffer, size_t capacity, size_t& got) = 0;
  virtual std::string error() const = 0;
};

// The lines of a LOD text read from its source whenever a pass asks for them, for texts of any
// size: it holds one line and a read buffer, never the text. Scan() reads the whole text once
// first, to refuse a NUL byte and to count the lines up to the first checksum line, as
// LodTextLines does. A pass walks the lines in order and so reads the text once more; asking for
// an earlier line than the last one starts again from the first byte.
// A read error, or a text that no longer matches what Scan saw (it ends early or holds a NUL byte
// now: it changed on disk), sets error(); every line is then empty, so the passes run on to a
// result that is not to be used: the caller checks error() once they ran.
class LodStreamLines final : public LodLines {
 public:
  explicit LodStreamLines(LodTextSource& source) : source_(source) {}
  bool Scan();  // false: error() says why
  const std::string& error() const { return error_; }
  size_t trailingLines() const { return trailing_lines_; }  // after the first checksum line

  size_t size() const override { return lines_; }
  std::string_view line(size_t i) const override;
  size_t length(size_t i) const override;

 private:
  bool Fill() const;  // refills the buffer; false at the end of the text or on an error
  bool Next() const;  // completes the next line; false at the end of the text or on an error
  bool Seek(size_t i) const;
  bool Fail(std::string why) const;

  LodTextSource& source_;
  size_t lines_ = 0;
  size_t trailing_lines_ = 0;
  // The reading position. Moving it is not a change the passes can see, hence mutable.
  mutable std::vector<char> buffer_;
  mutable size_t buffer_at_ = 0;
  mutable size_t buffer_end_ = 0;
  mutable bool source_ended_ = false;
  mutable LodLineSplitter splitter_;
  mutable size_t current_ = 0;  // index of the line the splitter holds, when has_current_
  mutable bool has_current_ = false;
  mutable std::string error_;
};

// The seven header keys the header pass requires, in the order it looks for them.
inline constexpr std::array<std::string_view, 7> kLodRequiredKeys = {
    "$mode", "$sectormap", "$base", "$CALIB_BASE", "$FACT_SETTINGS_BASE", "$USER_DATA_BASE",
    "$USER_DATA_SIZE"};

// True for the line that ends the image: its characters 1 to 6 are "checks".
bool IsLodChecksumLine(std::string_view line);

// Reads an optional "0x"/"0X" prefix and up to 8 hexadecimal digits (either case) from the start
// of `text`; stops at the first other character. False when no digit was read. `used`, when
// given, gets the number of characters read (prefix and digits).
bool ReadLodHex(std::string_view text, uint32_t& value, size_t* used = nullptr);

struct LodMeasureDetail {
  size_t lines = 0;            // lines up to and including the checksum line (or all lines)
  bool checksumFound = false;  // false: the image has no checksum line, T covers every line
};

// The image length T: the sum of the line lengths up to and including the first checksum line,
// or of all lines when there is none.
size_t MeasureLodImage(const LodLines& lines, LodMeasureDetail* detail = nullptr);

struct LodHeaderDetail {
  size_t linesRead = 0;  // lines the walk took, the first address line included
  // The values of kLodRequiredKeys as the walk left them ("$base" may come from an address line).
  std::array<std::string, kLodRequiredKeys.size()> values;
  std::vector<std::string> missing;  // the required keys whose value is empty
  std::string reason;                // empty on success
};

// The header pass over the lines whose running length stays below `imageLength`: sets
// image.family (0 first, then from "$base" or the first address line, where the walk stops).
// True exactly when all seven required values are non-empty.
bool ParseLodHeader(const LodLines& lines, size_t imageLength, LodImage& image,
                    LodHeaderDetail* detail = nullptr);

// One line as the data pass reads it.
struct LodDataLine {
  enum class Kind : uint8_t {
    kIgnored,  // not an address or data line, or one without a single hexadecimal digit
    kAddress,  // value: the address that starts a block
    kWord,     // value: the next word of the block in progress
  };
  Kind kind = Kind::kIgnored;
  uint32_t value = 0;
  std::string_view seen;  // the line as the pass sees it: up to a NUL, cut to its buffer
  size_t length = 0;      // the full length of the line
  size_t used = 0;        // characters of `seen` the read took ("@", "0x", digits); 0 if ignored
};

// Reads one line (its text up to any NUL, and its full length) as the data pass does.
LodDataLine ReadLodDataLine(std::string_view text, size_t length);

// Receives what the data pass reads, line by line, and the blocks it makes of it.
class LodDataSink {
 public:
  virtual ~LodDataSink();
  // Every line the pass takes (ignored ones too), before it acts on it; `index` counts from 0.
  virtual void Line(size_t index, const LodDataLine& line);
  // The next word of the block in progress.
  virtual void Word(uint32_t word);
  // The block in progress is complete: it starts at `address` and holds `words` words (the Word
  // calls since the previous Block); `firstLine` is the index of its address line, or of its
  // first data line for the block at address 0 that data lines before any address line form.
  virtual void Block(uint32_t address, size_t words, size_t firstLine) = 0;
};

// The data pass over the lines whose running length stays below `imageLength`: a block per
// address line, and one at address 0 for data lines before the first address line, each given to
// `sink` when the next address line or the end of the walk completes it. Lines it cannot read
// are skipped; there is no failure.
void WalkLodData(const LodLines& lines, size_t imageLength, LodDataSink& sink);

// The data pass that keeps the words: appends the blocks of WalkLodData to image.blocks, which
// the caller empties first.
void ParseLodData(const LodLines& lines, size_t imageLength, LodImage& image);

// The three passes as an update runs them: the image's family and blocks, or (kind kBadInput)
// the header pass's reason when its header cannot be used; the data pass then does not run.
Result<LodImage> ReadLodImage(const LodLines& lines);

// The flash an image is written into: the flash base of its family (0x08000000 or 0x02000000)
// and 1 MiB. The size is the chip's, not the file's: the update writes the same flash whatever a
// file's header claims, and the passes do not interpret the sector map (its text only has to be
// there). The built-in header describes that same flash: 60 sectors of 16 KB and 16 of 4 KB,
// and a flash size of 0x00100000.
inline constexpr uint32_t kLodFlashSize = uint32_t{1} << 20;
constexpr uint32_t LodFlashBase(uint8_t family) {
  return family == kFamilyBase08000000 ? 0x08000000u : 0x02000000u;
}

// One block as LodDataSurvey lists it.
struct LodBlockSummary {
  uint32_t address = 0;
  size_t words = 0;
  size_t line = 0;  // 1-based: its address line (or first data line)
  bool operator==(const LodBlockSummary&) const = default;
};

// Something the passes read only in part or that an update would write oddly.
struct LodWarning {
  size_t line = 0;  // 1-based
  std::string text;
};

// The data pass for a person reading an image (`veltisp-cli inspect`): the address and word
// count of each block without its words, and warnings for
//  - lines read only in part: characters after the hexadecimal digits of an address or data line
//    (more than 8 digits, a character that is not hexadecimal, anything after), header lines
//    longer than the header pass's buffer;
//  - lines skipped whole that look meant to count: "@" without an address, and lines that are no
//    header, comment, address or data line (outside the header, where any line may hold a key);
//  - blocks that reach outside the flash (kLodFlashSize from the family's base), and blocks that
//    overlap an earlier block inside the flash.
// What it keeps is bounded whatever the image: the first kListedBlocks blocks, the first
// kListedWarnings warnings (in the order found: a block's own warnings come when it is
// complete), the totals, and a map of the flash that names the block each byte was last written
// by, so that an overlap can name the block it hits (8 bytes per flash byte, allocated in pages
// of 4 KB of flash as blocks reach them: 8 MB at most).
class LodDataSurvey final : public LodDataSink {
 public:
  static constexpr size_t kListedBlocks = 1000;
  static constexpr size_t kListedWarnings = 100;

  // `family` from the header pass; `headerLines` the lines it read (LodHeaderDetail::linesRead).
  LodDataSurvey(uint8_t family, size_t headerLines);

  const std::vector<LodBlockSummary>& blocks() const { return blocks_; }
  size_t blockCount() const { return block_count_; }
  size_t wordCount() const { return word_count_; }
  const std::vector<LodWarning>& warnings() const { return warnings_; }
  size_t warningCount() const { return warning_count_; }

  void Line(size_t index, const LodDataLine& line) override;
  void Word(uint32_t word) override;
  void Block(uint32_t address, size_t words, size_t firstLine) override;

 private:
  void Warn(size_t index, std::string text);

  uint32_t flash_base_;
  size_t header_lines_;
  std::vector<LodBlockSummary> blocks_;
  size_t block_count_ = 0;
  size_t word_count_ = 0;
  std::vector<LodWarning> warnings_;
  size_t warning_count_ = 0;
  // Per flash byte: the 1-based line of the block that last wrote it, or 0; a page of kOwnerPage
  // bytes is allocated when a block first reaches it.
  static constexpr size_t kOwnerPage = 4096;
  std::vector<std::unique_ptr<uint64_t[]>> owner_;
};

}  // namespace veltisp::btflash
