// veltisp-cli image / inspect: run the LOD passes over the built-in image or over a LOD file and
// tell what they make of it (length, header, family, blocks), for a person or as JSON.
//
// Both commands run the same three passes the update runs, so what they print is what an update
// would use; the data pass runs even when the header pass fails, to show as much as the file
// holds. The data pass runs in the form that counts words instead of keeping them
// (LodDataSurvey), and inspect reads its file again for each pass instead of holding it
// (LodStreamLines), so that memory stays the same for a file of any size; what is printed is
// bounded too (the first blocks and warnings, then totals). Neither talks to a controller.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli/commands.h"
#include "app/cli/json.h"
#include "base/hex.h"
#include "btflash/lod.h"
#include "firmware/embedded_image.h"

namespace veltisp::cli {
namespace {

using btflash::LodLines;

using btflash::LodDataSurvey;

constexpr const char* kImageAbout =
    "Describe the firmware image built into the tool: its length, header, flash base family and\n"
    "blocks, as the update reads them.\n";

constexpr const char* kImageNotes = "Exit status: 0 the header is usable, 1 it is not, 2 usage errors.\n";

// The help names these bounds in words.
static_assert(LodDataSurvey::kListedBlocks == 1000 && LodDataSurvey::kListedWarnings == 100);

constexpr const char* kInspectAbout =
    "Describe a LOD firmware file as the update would read it: its length up to the checksum\n"
    "line, header, flash base family and blocks, with warnings for what the update would pass\n"
    "over or write oddly. The file is read once for each pass, never held in memory, so a file\n"
    "of any size takes the same memory; input that cannot be read twice (a pipe) is first\n"
    "copied to a temporary file. Nothing is written anywhere else.\n"
    "\n"
    "Warnings, each with the number of its line (counted from 1); they change neither what the\n"
    "update reads nor the exit status:\n"
    "  - an address or data line read only in part: more than 8 hexadecimal digits, a character\n"
    "    that is not hexadecimal inside the number, or anything after it;\n"
    "  - a header line longer than the 127 characters the header pass reads;\n"
    "  - a line the update skips whole: \"@\" without an address, or (after the header) a line\n"
    "    that is no header, comment, address or data line;\n"
    "  - a block that reaches outside the flash: 1 MiB (the chip's flash, whatever the file's\n"
    "    sector map says) from the family's flash base, 0x08000000 or 0x02000000;\n"
    "  - a block that overlaps an earlier block inside the flash.\n"
    "\n"
    "Only the first 1000 blocks and the first 100 warnings (in the order found) are listed; the\n"
    "totals count all of them, and the text ends each list with \"... and N more\".\n";

constexpr const char* kInspectNotes =
    "Exit status: 0 the header is usable, 1 it is not, 2 usage or file errors (missing,\n"
    "unreadable, not text).\n";

struct Description {
  size_t size = 0;
  btflash::LodMeasureDetail measure;
  bool headerOk = false;
  btflash::LodHeaderDetail header;
  uint8_t family = btflash::kFamilyBase02000000;
  std::optional<LodDataSurvey> survey;
};

Description Describe(const LodLines& lines) {
  Description d;
  d.size = btflash::MeasureLodImage(lines, &d.measure);
  btflash::LodImage image;
  d.headerOk = btflash::ParseLodHeader(lines, d.size, image, &d.header);
  d.family = image.family;
  d.survey.emplace(d.family, d.header.linesRead);
  btflash::WalkLodData(lines, d.size, *d.survey);
  return d;
}

std::string Hex32(uint32_t v) { return Hex(v, 8); }

// The fields both commands share; `extra` goes right after "size".
void PrintDescription(const Description& d, const Json& extra) {
  const LodDataSurvey& survey = *d.survey;
  Json doc;
  doc["size"] = d.size;
  for (const auto& [key, value] : extra.items()) doc[key] = value;
  doc["header_ok"] = d.headerOk;
  doc["missing"] = d.header.missing;
  doc["family"] = d.family;
  doc["block_count"] = survey.blockCount();
  doc["word_count"] = survey.wordCount();
  Json blocks = Json::array();
  for (const btflash::LodBlockSummary& b : survey.blocks())
    blocks.push_back(Json{{"address", b.address}, {"words", b.words}, {"line", b.line}});
  doc["blocks"] = std::move(blocks);
  doc["warning_count"] = survey.warningCount();
  Json warnings = Json::array();
  for (const btflash::LodWarning& w : survey.warnings())
    warnings.push_back(Json{{"line", w.line}, {"text", w.text}});
  doc["warnings"] = std::move(warnings);
  PrintJson(doc);
}

void PrintText(const Description& d) {
  const LodDataSurvey& survey = *d.survey;
  std::printf("Size:    %zu characters in %zu lines%s\n", d.size, d.measure.lines,
              d.measure.checksumFound ? " (up to the checksum line)"
                                      : " (no checksum line: measured to the last line)");
  const std::string base = Hex32(btflash::LodFlashBase(d.family));
  if (d.headerOk) {
    std::printf("Header:  usable; flash base %s (family %u), mode %s, sector map %s\n", base.c_str(),
                unsigned{d.family}, d.header.values[0].c_str(), d.header.values[1].c_str());
  } else {
    std::string missing;
    for (const std::string& key : d.header.missing) missing += (missing.empty() ? "" : ", ") + key;
    std::printf("Header:  NOT usable: no value for %s (an update would stop here)\n",
                missing.c_str());
  }
  std::printf("Blocks:  %zu, %zu words in all\n", survey.blockCount(), survey.wordCount());
  for (const btflash::LodBlockSummary& b : survey.blocks()) {
    std::printf("  %s  %zu words  (line %zu)\n", Hex32(b.address).c_str(), b.words, b.line);
  }
  if (survey.blockCount() > survey.blocks().size()) {
    std::printf("  ... and %zu more blocks\n", survey.blockCount() - survey.blocks().size());
  }
  if (survey.warningCount() > 0) {
    std::printf("Warnings: %zu\n", survey.warningCount());
    for (const btflash::LodWarning& w : survey.warnings()) {
      std::printf("  line %zu: %s\n", w.line, w.text.c_str());
    }
    if (survey.warningCount() > survey.warnings().size()) {
      std::printf("  ... and %zu more warnings\n",
                  survey.warningCount() - survey.warnings().size());
    }
  }
}

// The file inspect reads, from its first byte as often as the passes need. An input that cannot
// seek (a pipe, a terminal) is first copied into a temporary file, which can.
class FileSource final : public btflash::LodTextSource {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  ~FileSource() override {
    if (file_) std::fclose(file_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool Open() {
    file_ = std::fopen(path_.c_str(), "rb");
    if (!file_) return Failed(errno, "cannot open ");
    if (std::fseek(file_, 0, SEEK_SET) == 0) return true;
    std::FILE* copy = std::tmpfile();
    if (!copy) return Failed(errno, "cannot copy ", " (it cannot be read twice)");
    std::vector<char> buffer(size_t{64} << 10);
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file_)) > 0) {
      if (std::fwrite(buffer.data(), 1, n, copy) != n) {
        const int error = errno;
        std::fclose(copy);
        return Failed(error, "cannot copy ", " (it cannot be read twice)");
      }
    }
    const bool readError = std::ferror(file_) != 0;
    const int readErrno = errno;
    std::fclose(file_);
    file_ = copy;
    if (readError) return Failed(readErrno, "cannot read ");
    return true;
  }

  bool Rewind() override {
    if (std::fseek(file_, 0, SEEK_SET) != 0) return Failed(errno, "cannot read ", " again");
    std::clearerr(file_);
    return true;
  }

  bool Read(char* buffer, size_t capacity, size_t& got) override {
    got = std::fread(buffer, 1, capacity, file_);
    if (got < capacity && std::ferror(file_)) return Failed(errno, "cannot read ");
    return true;
  }

  std::string error() const override { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  // `error` is the errno of the failed call, taken before anything else can change it.
  bool Failed(int error, const char* what, const char* after = "") {
    error_ = what + path_ + after + ": " + std::strerror(error);
    return false;
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  std::string error_;
};

bool WriteLod(const LodLines& lines) {
  std::string out;
  out.reserve(1 << 16);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines.line(i);
    out += '\n';
    if (out.size() >= (1 << 16) - 64) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return false;
      out.clear();
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return false;
  return std::fflush(stdout) == 0;
}

ExitStatus RunImage(bool json, bool lod) {
  if (json && lod) return UsageError("image: --json and --lod cannot be combined");

  const LodLines& lines = firmware::EmbeddedLodImage();
  if (lod) {
    if (!WriteLod(lines)) {
      return UsageError(std::string("image: cannot write the image: ") + std::strerror(errno));
    }
    return ExitStatus::kDone;
  }
  const Description d = Describe(lines);
  const bool placeholder = firmware::EmbeddedImageIsPlaceholder();
  if (json) {
    PrintDescription(d, Json{{"lines", d.measure.lines}, {"placeholder", placeholder}});
  } else {
    std::printf("Built-in firmware image%s\n",
                placeholder ? ": PLACEHOLDER, not product firmware (its words are generated test "
                              "data)\n         update and station write it only into emulated "
                              "controllers, and into a real one only with --allow-test-firmware\n"
                              "         (it replaces that controller's firmware with test data: "
                              "only for testing the tool on a spare device)"
                            : "");
    PrintText(d);
  }
  return d.headerOk ? ExitStatus::kDone : ExitStatus::kFailed;
}

ExitStatus RunInspect(bool json, const std::vector<std::string>& files) {
  if (files.size() != 1) {
    return UsageError(files.empty() ? "inspect: no FILE given (see veltisp-cli inspect --help)"
                                    : "inspect: give one FILE only");
  }
  const std::string& path = files.front();

  FileSource source(path);
  if (!source.Open()) return UsageError("inspect: " + source.error());
  btflash::LodStreamLines lines(source);
  // The passes report nothing of a failed read themselves: the error is checked once they ran.
  const auto readError = [&] {
    return "inspect: " + (source.failed() ? source.error() : path + ": " + lines.error());
  };
  if (!lines.Scan()) return UsageError(readError());
  const Description d = Describe(lines);
  if (!lines.error().empty()) return UsageError(readError());

  if (json) {
    PrintDescription(d, Json::object());
  } else {
    std::printf("LOD file %s\n", path.c_str());
    PrintText(d);
    if (lines.trailingLines() > 0) {
      std::printf("Note:    %zu lines after the checksum line are not part of the image\n",
                  lines.trailingLines());
    }
  }
  return d.headerOk ? ExitStatus::kDone : ExitStatus::kFailed;
}

}  // namespace

Command AddImageCommand(CLI::App& cli) {
  CLI::App* sub = cli.add_subcommand("image");
  auto json = std::make_shared<bool>(false);
  auto lod = std::make_shared<bool>(false);
  sub->add_flag("--json", *json,
                "print one JSON object: size, lines, placeholder, header_ok, missing, family, block_count, "
                "word_count, blocks [{address, words, line}], warning_count, warnings [{line, text}] (as "
                "for inspect)");
  sub->add_flag("--lod", *lod, "write the image as LOD text, one line each, and nothing else");
  return {sub, "describe the firmware image built into the tool (or print it as LOD text)", kImageAbout,
          kImageNotes, [json, lod] { return RunImage(*json, *lod); }};
}

Command AddInspectCommand(CLI::App& cli) {
  CLI::App* sub = cli.add_subcommand("inspect");
  auto json = std::make_shared<bool>(false);
  auto files = std::make_shared<std::vector<std::string>>();
  sub->add_flag("--json", *json,
                "print one JSON object: size, header_ok, missing, family, block_count, word_count, blocks "
                "[{address, words, line}] (the first 1000), warning_count, warnings [{line, text}] (the "
                "first 100). A failure prints {\"error\": ..., \"exit_status\": 2} instead");
  sub->add_option("file", *files, "the LOD file");
  return {sub, "describe a LOD firmware file", kInspectAbout, kInspectNotes,
          [json, files] { return RunInspect(*json, *files); }};
}

}  // namespace veltisp::cli
