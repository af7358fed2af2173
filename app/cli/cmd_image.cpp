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
#include "app/cli/image_description.h"
#include "app/cli/json.h"
#include "btflash/lod.h"
#include "firmware/embedded_image.h"

namespace veltisp::cli {
namespace {

using btflash::LodDataSurvey;
using btflash::LodLines;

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

// The most of a pipe inspect copies: a firmware image is a few MB of text, and a pipe that does not
// end would otherwise fill the temporary folder.
constexpr uint64_t kMaxPipedImageBytes = uint64_t{64} << 20;

// The file inspect reads, from its first byte as often as the passes need. An input that cannot
// seek (a pipe, a terminal) is first copied into a temporary file, which can, up to
// kMaxPipedImageBytes.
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
    uint64_t copied = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file_)) > 0) {
      copied += n;
      if (copied > kMaxPipedImageBytes) {
        std::fclose(copy);
        error_ = path_ + " gives more than " + std::to_string(kMaxPipedImageBytes >> 20) +
                 " MiB, more than any firmware image: give the file itself";
        return false;
      }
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

void WriteOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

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
  bool headerOk = false;
  if (const StoredImageDescription* stored = StoredBuiltInImageDescription()) {
    for (const char* const* part = json ? stored->jsonParts : stored->textParts; *part; ++part) {
      std::fputs(*part, stdout);
    }
    headerOk = stored->headerOk;
  } else {
    const LodDescription d = DescribeLod(lines);
    const bool placeholder = firmware::EmbeddedImageIsPlaceholder();
    WriteOut(json ? BuiltInImageJson(d, placeholder) : BuiltInImageText(d, placeholder));
    headerOk = d.headerOk;
  }
  std::fflush(stdout);
  return headerOk ? ExitStatus::kDone : ExitStatus::kFailed;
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
  const LodDescription d = DescribeLod(lines);
  if (!lines.error().empty()) return UsageError(readError());

  if (json) {
    WriteOut(LodDescriptionJson(d, Json::object()));
  } else {
    std::printf("LOD file %s\n", path.c_str());
    WriteOut(LodDescriptionText(d));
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
