// The LOD passes on small hand-written images: one table per pass, each case naming the fault or
// the deliberate quirk it pins down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "btflash/lod.h"

namespace veltisp::btflash {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// The seven required keys, each with a value; $base names family 1.
const Lines kKeys = {"#$mode=m",          "#$sectormap=(1 x 4k)",   "#$base=0x08000000",
                     "#$CALIB_BASE=1",    "#$FACT_SETTINGS_BASE=2", "#$USER_DATA_BASE=3",
                     "#$USER_DATA_SIZE=4"};

// kKeys without the line of `key`, then `more`.
Lines KeysWithout(const std::string& key, const Lines& more = {}) {
  Lines out;
  for (const std::string& l : kKeys) {
    // The prefix holds the = sign, so only the line of exactly this key is dropped. An empty key
    // gives the prefix #=, which no line has, and all seven lines stay.
    if (l.rfind("#" + key + "=", 0) != 0) out.push_back(l);
  }
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Lines Keys(const Lines& more) { return KeysWithout("", more); }

const std::vector<std::string> kAllMissing(kLodRequiredKeys.begin(), kLodRequiredKeys.end());

// ---- MeasureLodImage -------------------------------------------------------------------------

struct MeasureCase {
  const char* name;
  Lines lines;
  // The expected length in characters, without line ends and up to and including the checksum
  // line: ab and #checksum=1 give 2 + 11 = 13, and the xyz behind them does not count.
  size_t length;
  size_t lines_covered;
  bool checksum_found;
};

TEST(MeasureLodImage, Table) {
  // Characters 1 to 6 of a line have to read checks, so !checksZ ends the image while checksum=1,
  // shifted by one place, does not. Text after a NUL is not counted: ab plus #checksum gives 2 + 9
  // = 11.
  const MeasureCase cases[] = {
      {"ends with the checksum line", {"ab", "#checksum=1", "xyz"}, 13, 2, true},
      {"no checksum line: the sum of all lines, nothing past the last", {"ab", "cde"}, 5, 2, false},
      {"no lines", {}, 0, 0, false},
      {"characters 1 to 6 decide, whatever the first", {"a", "!checksZ", "b"}, 9, 2, true},
      {"checks at the start of a line is no checksum line", {"checksum=1", "b"}, 11, 2, false},
      {"a line too short to hold the word", {"#check", "#"}, 7, 2, false},
      {"a NUL ends a line", {"ab\0zzz"s, "#checksum"}, 11, 2, true},
  };
  for (const MeasureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LodMeasureDetail detail;
    // The detail is filled by this same call, so the two checks after it must follow it.
    EXPECT_EQ(MeasureLodImage(VectorLodLines(c.lines), &detail), c.length);
    EXPECT_EQ(detail.lines, c.lines_covered);
    EXPECT_EQ(detail.checksumFound, c.checksum_found);
  }
}

// ---- ParseLodHeader --------------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  Lines lines;
  std::optional<size_t> length;  // the measured length when empty
  bool ok;
  uint8_t family;
  std::vector<std::string> missing;
  // Includes the address line that ends the header: seven keys and one address line make 8.
  size_t lines_read;
  std::optional<std::pair<size_t, std::string>> value;  // (key index, value) to check
};

TEST(ParseLodHeader, Table) {
  // With the 7 characters of #$mode= this makes exactly 127, the longest line the pass sees. In
  // the row that uses it, the word tail falls just outside.
  const std::string longValue(120, 'a');
  // The row that stops at T adds up the first six key lines, 8 + 20 + 17 + 14 + 22 + 18 = 99
  // characters, so the seventh line is never read and its key counts as missing.
  const HeaderCase cases[] = {
      {"all seven keys", kKeys, {}, true, 1, {}, 7, {{1, "1 x 4k"}}},
      {"the first address line overrides $base",
       Keys({"@02000000", "00000001"}), {}, true, 0, {}, 8, {{2, "0x02000000"}}},
      {"the address is masked with 0x0F000000",
       KeysWithout("$base", {"#$base=0x02000000", "@18010000"}), {}, true, 1, {}, 8,
       {{2, "0x08000000"}}},
      {"an address line with the prefix 0x", KeysWithout("$base", {"@0x08010000"}), {}, true, 1,
       {}, 7, {}},
      {"an address line supplies a missing $base", KeysWithout("$base", {"@08010000"}), {}, true,
       1, {}, 7, {}},
      {"$base of seven digits is another text", KeysWithout("$base", {"#$base=0x8000000"}), {},
       true, 0, {}, 7, {{2, "0x8000000"}}},
      {"no $base and no address line", KeysWithout("$base"), {}, false, 0, {"$base"}, 6, {}},
      {"a sector map of parentheses only",
       KeysWithout("$sectormap", {"#$sectormap=()()(("}), {}, false, 1, {"$sectormap"}, 7, {}},
      {"only outer parentheses go", KeysWithout("$sectormap", {"#$sectormap=((60 x (16k)))"}),
       {}, true, 1, {}, 7, {{1, "60 x (16k"}}},
      {"substring search skips one character after the key",
       KeysWithout("$mode", {"#$modeX=abc"}), {}, true, 1, {}, 7, {{0, "=abc"}}},
      {"keys are case-sensitive", KeysWithout("$mode", {"#$MODE=abc"}), {}, false, 1, {"$mode"},
       7, {}},
      {"the first key in search order takes the whole line",
       KeysWithout("$base", {"#$base=0x08000000 $mode=zz"}), {}, false, 0, {"$base"}, 7,
       {{0, "zz"}}},
      {"$USER_DATA_SIZE is required though unused", KeysWithout("$USER_DATA_SIZE"), {}, false, 1,
       {"$USER_DATA_SIZE"}, 6, {}},
      {"a key at the very end of a line has no value", KeysWithout("$mode", {"#$mode"}), {}, false,
       1, {"$mode"}, 7, {}},
      {"a later line replaces a value", Keys({"#$mode=second"}), {}, true, 1, {}, 8,
       {{0, "second"}}},
      {"white space around a line is removed", KeysWithout("$mode", {" \t#$mode=abc \r"}), {},
       true, 1, {}, 7, {{0, "abc"}}},
      {"an address line is recognised before white space is removed",
       Keys({" @02000000", "#$mode=after"}), {}, true, 1, {}, 9, {{0, "after"}}},
      {"an unreadable address line still ends the header",
       KeysWithout("$base", {"@zz", "#$base=0x08000000"}), {}, false, 0, {"$base"}, 7, {}},
      {"a long line is seen cut to 127 characters",
       KeysWithout("$mode", {"#$mode=" + longValue + "tail"}), {}, true, 1, {}, 7,
       {{0, longValue}}},
      {"a key past character 127 is not seen",
       KeysWithout("$USER_DATA_SIZE", {"#" + std::string(130, 'x') + "$USER_DATA_SIZE=4"}), {},
       false, 1, {"$USER_DATA_SIZE"}, 7, {}},
      {"a NUL ends the line", KeysWithout("$mode", {"#$mode=ab\0cd"s}), {}, true, 1, {}, 7,
       {{0, "ab"}}},
      {"no lines at all", {}, {}, false, 0, kAllMissing, 0, {}},
      {"T = 0 reads no line", kKeys, 0, false, 0, kAllMissing, 0, {}},
      {"the walk stops once the position reaches T", kKeys, 8 + 20 + 17 + 14 + 22 + 18, false, 1,
       {"$USER_DATA_SIZE"}, 6, {}},
      {"a T beyond the image stops at the last line", kKeys, size_t{1} << 40, true, 1, {}, 7, {}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorLodLines lines(c.lines);
    LodImage image;
    image.family = 7;  // the pass must set it whatever it was
    LodHeaderDetail detail;
    // A row that gives its own T bypasses the measuring, which allows lengths that MeasureLodImage
    // would not return for these lines, such as 0 or 2 to the power of 40.
    const size_t length = c.length ? *c.length : MeasureLodImage(lines);
    EXPECT_EQ(ParseLodHeader(lines, length, image, &detail), c.ok);
    EXPECT_EQ(image.family, c.family);
    // Compared as a whole, so the order in which missing keys are listed is pinned as well.
    EXPECT_EQ(detail.missing, c.missing);
    EXPECT_EQ(detail.linesRead, c.lines_read);
    // A reason is given exactly when the pass fails.
    EXPECT_EQ(detail.reason.empty(), c.ok);
    if (c.value) {
      // first is the key's position in the order of the required keys: 0 for $mode, 1 for
      // $sectormap, 2 for $base.
      EXPECT_EQ(detail.values[c.value->first], c.value->second);
    }
  }
}

TEST(ParseLodHeader, ReasonNamesTheMissingKeys) {
  LodImage image;
  LodHeaderDetail detail;
  const VectorLodLines lines(KeysWithout("$mode", {}));
  ASSERT_FALSE(ParseLodHeader(lines, MeasureLodImage(lines), image, &detail));
  EXPECT_NE(detail.reason.find("$mode"), std::string::npos) << detail.reason;
  // The plain signature gives the same answer.
  EXPECT_FALSE(ParseLodHeader(lines, MeasureLodImage(lines), image));
}

// ---- ParseLodData ----------------------------------------------------------------------------

struct Block {
  uint32_t address;
  std::vector<uint32_t> words;
};

struct DataCase {
  const char* name;
  Lines lines;
  std::optional<size_t> length;
  std::vector<Block> blocks;
};

TEST(ParseLodData, Table) {
  // At most eight digits count, so 0123456789 gives 0x01234567. The forms 0x and 0xg1 are words of
  // value 0, because their leading 0 is a digit, whereas @zz and a line starting with a blank give
  // nothing.
  const DataCase cases[] = {
      {"data lines before the first address line form a block at 0",
       {"12345678", "9abcdef0", "@08010000", "00000001"},
       {},
       {{0, {0x12345678, 0x9ABCDEF0}}, {0x08010000, {1}}}},
      {"consecutive address lines give an empty block",
       {"@08010000", "@08014000", "00000002"},
       {},
       {{0x08010000, {}}, {0x08014000, {2}}}},
      {"hexadecimal forms",
       {"@08010000", "0x1234", "0X00ab", "0123456789", "abc", "0xg1", "0x", "DeadBeef"},
       {},
       {{0x08010000, {0x1234, 0xAB, 0x01234567, 0xABC, 0, 0, 0xDEADBEEF}}}},
      {"the address takes the first eight digits", {"@0801000012", "1"}, {}, {{0x08010000, {1}}}},
      {"unreadable lines are skipped",
       {"@08010000", "#comment", "", "  12345678", "g1234567", "@zz", "@", "00000003"},
       {},
       {{0x08010000, {3}}}},
      {"a line longer than the buffer", {"@08010000", "12345678" + std::string(400, '9')}, {},
       {{0x08010000, {0x12345678}}}},
      {"a NUL ends the line", {"@08010000", "1234\0" "5678"s}, {}, {{0x08010000, {0x1234}}}},
      {"address lines only", {"@08010000", "@08014000"}, {}, {{0x08010000, {}}, {0x08014000, {}}}},
      {"neither address nor data lines", {"#$mode=x", "#comment"}, {}, {}},
      {"no lines at all", {}, {}, {}},
      {"T = 0 reads no line", {"@08010000", "00000001"}, 0, {}},
      {"the checksum line ends the image",
       {"@08010000", "00000001", "#checksum=00000001", "@08020000", "00000002"},
       {},
       {{0x08010000, {1}}}},
      {"a T beyond the image stops at the last line", {"@08010000", "00000001"}, size_t{1} << 40,
       {{0x08010000, {1}}}},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorLodLines lines(c.lines);
    LodImage image;
    // The header pass is not run here: the data pass needs only the lines and the length, and it
    // skips header lines as it skips other lines that start with #.
    ParseLodData(lines, c.length ? *c.length : MeasureLodImage(lines), image);
    // Stops here on a mismatch, as the loop indexes both lists.
    ASSERT_EQ(image.blocks.size(), c.blocks.size());
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      EXPECT_EQ(image.blocks[k].address, c.blocks[k].address);
      EXPECT_EQ(image.blocks[k].words, c.blocks[k].words);
    }
  }
}

// The pass does not clear the list, so a caller that wants only the blocks of this image has to
// start with an empty one.
TEST(ParseLodData, AppendsToTheListItIsGiven) {
  LodImage image;
  image.blocks.push_back(LodBlock{0x1000, {}});
  const VectorLodLines lines{"@08010000", "00000001"};
  ParseLodData(lines, MeasureLodImage(lines), image);
  ASSERT_EQ(image.blocks.size(), 2u);
  EXPECT_EQ(image.blocks[0].address, 0x1000u);
  EXPECT_EQ(image.blocks[1].address, 0x08010000u);
}

// ---- ReadLodImage ----------------------------------------------------------------------------

TEST(ReadLodImage, RunsThePassesAsTheUpdateDoes) {
  const Lines header = {"#$mode=flsh_spi8m", "#$sectormap=(16 x 4k)", "#$base=0x08000000",
                        "#$CALIB_BASE=0x080FC000", "#$FACT_SETTINGS_BASE=0x080FE000",
                        "#$USER_DATA_BASE=0x080F0000", "#$USER_DATA_SIZE=0x0000C000"};
  Lines usable = header;
  // The checksum line has lines after it on purpose: the block at 0x08020000 must not reach the
  // result.
  for (const char* line : {"@08010000", "00000001", "00000002", "@08014000", "00000003",
                           "#checksum=00000006", "@08020000", "00000004"}) {
    usable.push_back(line);
  }
  const Result<LodImage> read = ReadLodImage(VectorLodLines(usable));
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->family, kFamilyBase08000000);
  ASSERT_EQ(read->blocks.size(), 2u);  // nothing after the checksum line
  EXPECT_EQ(read->blocks[0].address, 0x08010000u);
  EXPECT_EQ(read->blocks[0].words, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(read->blocks[1].words, (std::vector<uint32_t>{3}));

  // Leaves out the first header line, $mode, and keeps the six others.
  Lines unusable(header.begin() + 1, header.end());
  unusable.push_back("@08010000");
  unusable.push_back("00000001");
  const Result<LodImage> refused = ReadLodImage(VectorLodLines(unusable));
  ASSERT_FALSE(refused.ok());
  // The whole status is compared, kind and text. The count of 7 is six keys and the address line,
  // where the header pass stops; the data line is not read by it.
  EXPECT_EQ(refused.status(), Status(ErrorKind::kBadInput, "LOD header: no value for $mode (read 7 lines)"));
}

// ---- ReadLodDataLine -------------------------------------------------------------------------

struct DataLineCase {
  std::string text;
  LodDataLine::Kind kind;
  // 0 for ignored lines as well, so kind has to be looked at first to tell an ignored line from a
  // word of value 0.
  uint32_t value;
  // Counts the @ and a 0x prefix: @0x8010000 gives 1 + 2 + 7 = 10. For a bare 0x it is 1, since
  // only the 0 is read and the x is already part of the rest.
  size_t used;  // what inspect's warnings measure the ignored rest from
};

TEST(ReadLodDataLine, Table) {
  using K = LodDataLine::Kind;
  const DataLineCase cases[] = {
      {"@08010000", K::kAddress, 0x08010000, 9},  {"@0x8010000 x", K::kAddress, 0x8010000, 10},
      {"@0801g000", K::kAddress, 0x801, 5},       {"@zz", K::kIgnored, 0, 0},
      {"0123456789", K::kWord, 0x01234567, 8},    {"0x", K::kWord, 0, 1},
      {"0X00ab ", K::kWord, 0xAB, 6},             {"#checksum=1", K::kIgnored, 0, 0},
      {" 12345678", K::kIgnored, 0, 0},           {"", K::kIgnored, 0, 0},
  };
  for (const DataLineCase& c : cases) {
    SCOPED_TRACE(c.text);
    const LodDataLine line = ReadLodDataLine(c.text, c.text.size());
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.value, c.value);
    EXPECT_EQ(line.used, c.used);
    // The text comes back even for an ignored line, so a warning can quote it.
    EXPECT_EQ(line.seen, c.text);
  }
  // The pass sees no further than its buffer; the full length still counts.
  const std::string longLine = "1" + std::string(400, 'x');
  const LodDataLine cut = ReadLodDataLine(longLine, longLine.size());
  // The line has 401 characters; what is seen stops one short of the buffer's size, while length
  // below keeps all of them.
  EXPECT_EQ(cut.seen.size(), kLodDataLineBuffer - 1);
  EXPECT_EQ(cut.length, 401u);
}

// ---- LodDataSurvey ---------------------------------------------------------------------------

struct SurveyCase {
  const char* name;
  Lines lines;  // the header pass runs first, as in inspect
  // Address, number of words and line, in that order. The line is that of the address line, or of
  // the first data line for a block that has none.
  std::vector<LodBlockSummary> blocks;
  std::vector<std::pair<size_t, std::string>> warnings;  // (line, words the text holds)
};

TEST(LodDataSurvey, Table) {
  const std::string long130(130, 'v');
  // Overlap in numbers: the block at 0x08010008 has 3 words and ends at 0x08010014. It rewrites 4
  // bytes of the first block, which ends at 0x0801000C, and 4 of the second, together 8, and only
  // the earlier of the two is named.
  const SurveyCase cases[] = {
      {"a clean image: no warnings", Keys({"@08010000", "00000001", "00000002", "#checksum=0"}),
       {{0x08010000, 2, 8}}, {}},
      {"characters read only in part",
       Keys({"@0801000012", "00000001 ; one", "0x", "12345678" + std::string(300, '9'),
             "@0802g000", "1"}),
       {{0x08010000, 3, 8}, {0x802, 1, 12}},
       {{8, "more than 8 hexadecimal digits; read as 0x08010000, the other 2 characters \"12\""},
        {9, "after the word (read as 0x00000001), 6 characters \" ; one\" ignored"},
        {10, "\"x\" inside the word is not hexadecimal; read as 0x00000000"},
        {11, "the other 300 characters \"99999999999999999999\"... ignored"},
        {12, "\"g\" inside the address is not hexadecimal; read as 0x00000802, 4 characters"},
        {12, "block at 0x00000802 (1 word) lies outside the flash (0x08000000 to 0x080FFFFF)"}}},
      {"lines skipped whole; comments and the header are not",
       Keys({"@08010000", "@", "@zz", " 12345678", "g1234567", "#comment", "", "1"}),
       {{0x08010000, 1, 8}},
       {{9, "address line without a hexadecimal digit"},
        {10, "address line without a hexadecimal digit"},
        {11, "(it starts with \" \"): ignored whole"},
        {12, "(it starts with \"g\"): ignored whole"}}},
      {"a header line longer than the header pass reads; a long comment after the header is fine",
       KeysWithout("$mode", {"#$mode=" + long130, "@08010000", "#" + long130, "1"}),
       {{0x08010000, 1, 8}},
       {{7, "header line of 137 characters: the header pass reads only the first 127"}}},
      {"outside the flash of family 1",
       Keys({"@080FFFFC", "1", "2", "@02010000", "1", "@07FFFFFC", "1", "2", "@09000000",
             "@08100000"}),
       {{0x080FFFFC, 2, 8}, {0x02010000, 1, 11}, {0x07FFFFFC, 2, 13}, {0x09000000, 0, 16},
        {0x08100000, 0, 17}},
       {{8, "(2 words) ends 4 bytes past the end of the flash"},
        {11, "block at 0x02010000 (1 word) lies outside the flash (0x08000000 to 0x080FFFFF)"},
        {13, "(2 words) starts 4 bytes before the flash"},
        {16, "block at 0x09000000 (0 words) starts outside the flash"},
        {17, "block at 0x08100000 (0 words) starts outside the flash"}}},
      {"the address line decides the family, and so the flash",
       Keys({"@02000000", "1", "@020FFFFC", "2"}), {{0x02000000, 1, 8}, {0x020FFFFC, 1, 10}}, {}},
      {"overlaps name the earlier block; adjacent blocks do not overlap",
       Keys({"@08010000", "1", "2", "3", "@0801000C", "4", "@08010008", "5", "6", "7",
             "@08010004", "@08010014", "8"}),
       {{0x08010000, 3, 8}, {0x0801000C, 1, 12}, {0x08010008, 3, 14}, {0x08010004, 0, 18},
        {0x08010014, 1, 19}},
       {{14, "block at 0x08010008 (3 words) overlaps the block of line 8: 8 bytes from "
             "0x08010008 are written again"}}},
      {"data before any address line: a block at 0 from its first data line",
       {"#c", "1", "@08010000"}, {{0, 1, 2}, {0x08010000, 0, 3}},
       {{2, "block at 0x00000000 (1 word) lies outside the flash (0x08000000 to 0x080FFFFF)"}}},
  };
  for (const SurveyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorLodLines lines(c.lines);
    const size_t length = MeasureLodImage(lines);
    LodImage image;
    LodHeaderDetail header;
    ParseLodHeader(lines, length, image, &header);
    // Both arguments come from the header pass, which must have run. The family selects the range
    // of the flash, and the number of lines read tells which long lines were cut by that pass and
    // deserve a warning.
    LodDataSurvey survey(image.family, header.linesRead);
    // The survey receives the lines one by one from the walk; its lists and counts are complete
    // only once this has returned.
    WalkLodData(lines, length, survey);

    // Compares every field, the line included.
    EXPECT_EQ(survey.blocks(), c.blocks);
    EXPECT_EQ(survey.blockCount(), c.blocks.size());
    size_t words = 0;
    for (const LodBlockSummary& b : c.blocks) words += b.words;
    // The expected total is summed from the table, so a new row needs no separate figure.
    EXPECT_EQ(survey.wordCount(), words);
    EXPECT_EQ(survey.warningCount(), c.warnings.size());
    // Has to hold before the loop, which indexes the survey's list by the table's k.
    ASSERT_EQ(survey.warnings().size(), c.warnings.size());
    for (size_t k = 0; k < c.warnings.size(); ++k) {
      // The full text of the warning is printed on a mismatch, since the table holds only a part
      // of it.
      EXPECT_EQ(survey.warnings()[k].line, c.warnings[k].first) << survey.warnings()[k].text;
      EXPECT_NE(survey.warnings()[k].text.find(c.warnings[k].second), std::string::npos)
          << survey.warnings()[k].text;
    }

    // The survey sees the blocks the update's data pass makes.
    LodImage parsed;
    // Parses the same lines with the same length, so the two results can differ only in how they
    // treat a line. This is what lets inspect speak for the update.
    ParseLodData(lines, length, parsed);
    ASSERT_EQ(parsed.blocks.size(), survey.blocks().size());
    for (size_t k = 0; k < parsed.blocks.size(); ++k) {
      EXPECT_EQ(parsed.blocks[k].address, survey.blocks()[k].address);
      EXPECT_EQ(parsed.blocks[k].words.size(), survey.blocks()[k].words);
    }
  }
}

TEST(LodDataSurvey, ListsTheFirstBlocksAndWarningsAndCountsTheRest) {
  // Every "@0" line is a block without words outside the flash: one warning each.
  const size_t n = LodDataSurvey::kListedBlocks + 500;
  const VectorLodLines lines(Lines(n, "@0"));
  // No header pass here: zero header lines are claimed and the family is given directly, which
  // puts address 0 outside the flash.
  LodDataSurvey survey(kFamilyBase08000000, 0);
  WalkLodData(lines, MeasureLodImage(lines), survey);
  EXPECT_EQ(survey.blockCount(), n);
  ASSERT_EQ(survey.blocks().size(), LodDataSurvey::kListedBlocks);
  // Without a header, block k stands on line k + 1, so the last listed block has the line number
  // kListedBlocks. This shows that the first blocks are kept.
  EXPECT_EQ(survey.blocks().back().line, LodDataSurvey::kListedBlocks);
  EXPECT_EQ(survey.warningCount(), n);
  ASSERT_EQ(survey.warnings().size(), LodDataSurvey::kListedWarnings);
  EXPECT_EQ(survey.warnings().back().line, LodDataSurvey::kListedWarnings);
}

// ---- LodTextLines ----------------------------------------------------------------------------

struct HeldLine {
  std::string text;
  // The length of the whole line in the text; text may be shorter, because only the first 255
  // characters are held.
  size_t length;
  bool operator==(const HeldLine&) const = default;
};

// Takes the common interface, so held and streamed lines can be compared with each other. It
// copies each text, so the result does not depend on lines afterwards.
std::vector<HeldLine> Held(const LodLines& lines) {
  std::vector<HeldLine> out;
  for (size_t i = 0; i < lines.size(); ++i) out.push_back({std::string(lines.line(i)), lines.length(i)});
  return out;
}

TEST(LodTextLines, SplitsLinesAndDropsTerminators) {
  const std::string long300(300, '7');
  const std::string long255(255, '5');
  // Covers the edges of splitting: a line cut from 300 to 255 characters, one of exactly 255 whose
  // CR must not count as a 256th, a CR inside a line, which stays, and a last line that ends in a
  // CR without a line feed.
  const std::string text = "a\r\nbc\n\n" + long300 + "\r\n" + long255 + "\r\nx\ry\nlast\r";
  const std::vector<HeldLine> expected = {
      {"a", 1}, {"bc", 2}, {"", 0}, {long300.substr(0, 255), 300}, {long255, 255},
      {"x\ry", 3}, {"last", 4}};

  LodTextLines whole;
  ASSERT_TRUE(whole.Feed(text));
  ASSERT_TRUE(whole.Finish());
  EXPECT_EQ(Held(whole), expected);

  // Any cut into pieces gives the same lines.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    LodTextLines pieces;
    ASSERT_TRUE(pieces.Feed(std::string_view(text).substr(0, cut)));
    ASSERT_TRUE(pieces.Feed(std::string_view(text).substr(cut)));
    ASSERT_TRUE(pieces.Finish());
    // ASSERT, so that the first bad cut ends the test instead of repeating the failure for several
    // hundred more.
    ASSERT_EQ(Held(pieces), expected);
  }
  LodTextLines bytes;
  // One byte per call separates every CR from its LF and every line from its end.
  for (char c : text) ASSERT_TRUE(bytes.Feed(std::string_view(&c, 1)));
  ASSERT_TRUE(bytes.Finish());
  EXPECT_EQ(Held(bytes), expected);
}

TEST(LodTextLines, EmptyTextAndLoneNewline) {
  LodTextLines empty;
  ASSERT_TRUE(empty.Finish());
  // No text gives no lines, while a lone newline below gives one empty line. A newline ends a line
  // and does not begin another.
  EXPECT_EQ(empty.size(), 0u);
  LodTextLines newline;
  ASSERT_TRUE(newline.Feed("\n"));
  ASSERT_TRUE(newline.Finish());
  EXPECT_EQ(Held(newline), (std::vector<HeldLine>{{"", 0}}));
}

TEST(LodTextLines, RefusesANulByteAndSaysWhere) {
  LodTextLines lines;
  ASSERT_TRUE(lines.Feed("@08010000\n"));
  // The literal is split because \0 followed by more octal digits would be read as one longer
  // escape. The offset counts over all calls: 10 bytes from the first and 4 from this one give 14.
  EXPECT_FALSE(lines.Feed("0000\0" "0001\n"s));
  EXPECT_NE(lines.error().find("offset 14"), std::string::npos) << lines.error();
  // The error stays: a clean piece is refused as well, and so is Finish.
  EXPECT_FALSE(lines.Feed("00000001\n"));
  EXPECT_FALSE(lines.Finish());
}

TEST(LodTextLines, HoldsNothingAfterTheChecksumLine) {
  LodTextLines lines;
  ASSERT_TRUE(lines.Feed("@08010000\n#checksum=00000000\n00000001\n@09000000\n"));
  ASSERT_TRUE(lines.Finish());
  // The address line and the checksum line are held; the two lines after them are only counted.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.trailingLines(), 2u);
  EXPECT_FALSE(lines.Feed("\0"s));  // the rest of the text is still checked
}

// The bound is given as 4096 here, and the loop offers up to 9000 bytes of text, so the refusal
// must come before it runs out.
TEST(LodTextLines, RefusesTextBeyondItsMemoryBound) {
  LodTextLines lines(4096);
  bool ok = true;
  for (int i = 0; i < 1000 && ok; ++i) ok = lines.Feed("12345678\n");
  EXPECT_FALSE(ok);
  EXPECT_NE(lines.error().find("too large"), std::string::npos) << lines.error();
}

TEST(LodTextLines, FeedsThePassesWithTheFullLineLength) {
  LodTextLines lines;
  // The first line is longer than what is held of it. Its full 7 + 1000 characters must enter the
  // measured length, or the data pass would reach its end too early and lose lines.
  ASSERT_TRUE(lines.Feed("#$mode=" + std::string(1000, 'm') + "\n@08010000\n12345678\n#checksum=0\n"));
  ASSERT_TRUE(lines.Finish());
  EXPECT_EQ(MeasureLodImage(lines), 1007u + 9 + 8 + 11);
  LodImage image;
  ParseLodData(lines, MeasureLodImage(lines), image);
  ASSERT_EQ(image.blocks.size(), 1u);
  EXPECT_EQ(image.blocks[0].words, std::vector<uint32_t>{0x12345678});
}

// ---- LodStreamLines --------------------------------------------------------------------------

// Text in memory, handed out a few bytes at a time; it can change between readings or fail.
class MemorySource final : public LodTextSource {
 public:
  // The small default chunk makes most lines span several reads, so joining the pieces is tested
  // even where a test does not ask for it.
  explicit MemorySource(std::string text, size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
  bool Rewind() override {
    // Counted before the comparison, so the first rewind is number 1. The tests read this counter
    // to tell how often the text was gone through.
    ++rewinds_;
    at_ = 0;
    if (rewinds_ == change_at_rewind_) text_ = changed_;
    return true;
  }
  bool Read(char* buffer, size_t capacity, size_t& got) override {
    // Checked before the read, so a chunk that begins below the limit is still handed out whole,
    // even when it runs past it.
    if (fail_after_ && at_ >= fail_after_) {
      error_ = "read failed";
      return false;
    }
    // At the end of the text got becomes 0 and the call still returns true; only a failure returns
    // false.
    got = std::min({capacity, chunk_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, got);
    at_ += got;
    return true;
  }
  std::string error() const override { return error_; }

  int rewinds_ = 0;
  int change_at_rewind_ = 0;  // the text becomes `changed_` at that rewind
  std::string changed_;
  size_t fail_after_ = 0;     // reads fail once this many bytes are out (0: never)

 private:
  std::string text_;
  size_t chunk_;
  size_t at_ = 0;
  std::string error_;
};

TEST(LodStreamLines, GivesTheLinesOfLodTextLinesInAnyOrder) {
  // The checksum line is the seventh, so indices 0 to 6 are held and the two lines behind it count
  // as trailing.
  const std::string text = "a\r\nbc\n\n" + std::string(300, '7') + "\r\n" + std::string(255, '5') +
                           "\r\nx\ry\n#checksum=1\nafter\nlast\r";
  LodTextLines held;
  ASSERT_TRUE(held.Feed(text));
  ASSERT_TRUE(held.Finish());
  // One byte at a time, a few bytes, and the whole text in a single read.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    MemorySource source(text, chunk);
    LodStreamLines streamed(source);
    // Scan has to come first: it goes through the text once and finds the number of lines that
    // size gives.
    ASSERT_TRUE(streamed.Scan()) << streamed.error();
    EXPECT_EQ(streamed.size(), held.size());
    EXPECT_EQ(streamed.trailingLines(), held.trailingLines());
    // Reads all lines in order before the jumps below, so those start from the end of the text.
    EXPECT_EQ(Held(streamed), Held(held));
    // Forward, back, the same line twice: each answer as held.
    for (size_t i : {size_t{4}, size_t{1}, size_t{1}, size_t{6}, size_t{0}}) {
      EXPECT_EQ(streamed.line(i), held.line(i)) << i;
      EXPECT_EQ(streamed.length(i), held.length(i)) << i;
    }
    EXPECT_TRUE(streamed.error().empty()) << streamed.error();
  }
}

TEST(LodStreamLines, APassReadsTheTextOnce) {
  std::string text = "#$mode=m\n@08010000\n";
  for (int i = 0; i < 100; ++i) text += "00000001\n";
  text += "#checksum=0\n";
  MemorySource source(text);
  LodStreamLines lines(source);
  ASSERT_TRUE(lines.Scan());
  // The readings made by Scan are set aside, so that only those of the two passes are counted.
  const int afterScan = source.rewinds_;
  LodImage image;
  ParseLodData(lines, MeasureLodImage(lines), image);
  // One for MeasureLodImage and one for ParseLodData. Asking for lines in rising order must not
  // start the text again for each line.
  EXPECT_EQ(source.rewinds_ - afterScan, 2) << "one reading per pass";
  ASSERT_EQ(image.blocks.size(), 1u);
  EXPECT_EQ(image.blocks[0].words.size(), 100u);
}

TEST(LodStreamLines, FailuresSetTheErrorAndEmptyTheLines) {
  {
    MemorySource source("@08010000\n0000\0" "0001\n"s);
    LodStreamLines lines(source);
    EXPECT_FALSE(lines.Scan());
    EXPECT_NE(lines.error().find("NUL byte at offset 14"), std::string::npos) << lines.error();
    // A failed Scan leaves no lines at all, not those before the NUL, so a caller that misses the
    // error does not work on half an image.
    EXPECT_EQ(lines.size(), 0u);
  }
  {
    MemorySource source("@08010000\n00000001\n00000002\n");
    source.change_at_rewind_ = 2;  // after Scan, the text loses a line
    source.changed_ = "@08010000\n00000001\n";
    LodStreamLines lines(source);
    ASSERT_TRUE(lines.Scan());
    EXPECT_EQ(lines.line(0), "@08010000");
    EXPECT_EQ(lines.line(2), "");
    EXPECT_NE(lines.error().find("changed"), std::string::npos) << lines.error();
    EXPECT_EQ(lines.line(0), "") << "nothing is read after an error";
  }
  {
    MemorySource source("@08010000\n00000001\n00000002\n", 4);
    LodStreamLines lines(source);
    ASSERT_TRUE(lines.Scan());
    // Set after Scan, which needs the whole text and would otherwise fail first.
    source.fail_after_ = 12;
    EXPECT_EQ(lines.line(0), "@08010000");
    EXPECT_EQ(lines.length(1), 0u);
    // The source's own message is passed on unchanged, and the length asked for above came back as
    // 0.
    EXPECT_EQ(lines.error(), "read failed");
  }
}

}  // namespace
}  // namespace veltisp::btflash
