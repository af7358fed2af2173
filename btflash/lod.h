// The LOD firmware image: where its lines come from, and the two passes that read it.
//
// A LOD image is a line-oriented text: header lines ("#$key=value"), address lines ("@" and 8
// hexadecimal digits), data lines (one 32-bit word in hexadecimal) and a closing "#checksum=" line.
// MeasureLodImage finds the image length T, ParseLodHeader decides whether the image is usable and
// which flash base family it targets, and ParseLodData turns address and data lines into blocks.
// The passes keep no state between calls; the caller owns the LodImage they fill.
//
// Not here: where the built-in image lives (firmware/embedded_image.h), reading files from disk
// (the caller feeds the bytes to LodTextLines), and any checking of the checksum line, which
// nothing verifies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "btflash/lod_types.h"

namespace veltisp::btflash {

// The lines of one image, in order. A line holds no terminator. It is treated as a C string: a
// NUL character ends it (what follows is padding).
class LodLines {
 public:
  virtual ~LodLines();
  virtual size_t size() const = 0;
  // The text of line i (i < size()). A source may hold only the first kLodKeptLineChars
  // characters of a longer line: the passes look at no more than that.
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

// The lines of a LOD text that arrives in pieces (a file read in chunks, fuzz input). Lines end
// at "\n"; a "\r" right before it (or at the very end) belongs to the terminator. Of each line it
// holds the first kLodKeptLineChars characters and the full length, so a line of any size costs
// the same. It stops holding lines after the first checksum line (characters 1 to 6 "checks"),
// where the image ends for the passes, but keeps checking the rest of the text.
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
  std::string current_;  // first characters of the line being read
  size_t current_length_ = 0;
  bool current_ends_cr_ = false;
  bool after_checksum_ = false;
  size_t trailing_lines_ = 0;
  size_t offset_ = 0;  // bytes fed so far
  std::string error_;
};

// The seven header keys the header pass requires, in the order it looks for them.
inline constexpr std::array<std::string_view, 7> kLodRequiredKeys = {
    "$mode", "$sectormap", "$base", "$CALIB_BASE", "$FACT_SETTINGS_BASE", "$USER_DATA_BASE",
    "$USER_DATA_SIZE"};

// True for the line that ends the image: its characters 1 to 6 are "checks".
bool IsLodChecksumLine(std::string_view line);

// Reads an optional "0x"/"0X" prefix and up to 8 hexadecimal digits (either case) from the start
// of `text`; stops at the first other character. False when no digit was read.
bool ReadLodHex(std::string_view text, uint32_t& value);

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

// The data pass over the same lines: appends one block per address line (and one at address 0
// for data lines before the first address line) to image.blocks, which the caller empties first.
// Lines it cannot read are skipped; there is no failure.
void ParseLodData(const LodLines& lines, size_t imageLength, LodImage& image);

}  // namespace veltisp::btflash
