// Fuzz target for the LOD passes and the streaming line splitter.
//
// The input is taken as a LOD text. It goes through the passes three times: as lines cut by hand
// (NULs and all, as a damaged slot would hold them), through LodTextLines and through
// LodStreamLines (read back a few bytes at a time), which must both give the passes the same view
// of any text without NUL bytes. The passes also run with a length far beyond the image, which
// must not take them past its last line, and inspect's survey must count the blocks the data pass
// makes. Any disagreement or broken invariant traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "btflash/lod.h"

namespace {

using namespace veltisp::btflash;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  size_t length;
  bool headerOk;
  uint8_t family;
  LodHeaderDetail header;
  LodImage image;
};

Outcome RunPasses(const LodLines& lines, size_t length) {
  Outcome o;
  o.length = length;
  o.headerOk = ParseLodHeader(lines, length, o.image, &o.header);
  o.family = o.image.family;
  Check(o.headerOk == o.header.missing.empty());
  Check(o.header.linesRead <= lines.size());
  ParseLodData(lines, length, o.image);
  size_t words = 0;
  for (const LodBlock& b : o.image.blocks) {
    words += b.words.size();
  }
  Check(words + o.image.blocks.size() <= lines.size() + 1);

  LodDataSurvey survey(o.family, o.header.linesRead);
  WalkLodData(lines, length, survey);
  Check(survey.blockCount() == o.image.blocks.size() && survey.wordCount() == words);
  Check(survey.blocks().size() == std::min(o.image.blocks.size(), LodDataSurvey::kListedBlocks));
  for (size_t k = 0; k < survey.blocks().size(); ++k) {
    Check(survey.blocks()[k].address == o.image.blocks[k].address);
    Check(survey.blocks()[k].words == o.image.blocks[k].words.size());
    Check(survey.blocks()[k].line >= 1 && survey.blocks()[k].line <= lines.size());
  }
  Check(survey.warnings().size() == std::min(survey.warningCount(), LodDataSurvey::kListedWarnings));
  for (const LodWarning& w : survey.warnings()) {
    Check(w.line >= 1 && w.line <= lines.size() && !w.text.empty());
  }
  return o;
}

// The text handed out a few bytes at a time, as a file would be.
class MemorySource final : public LodTextSource {
 public:
  MemorySource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  bool Rewind() override {
    at_ = 0;
    return true;
  }
  bool Read(char* buffer, size_t capacity, size_t& got) override {
    got = std::min({capacity, chunk_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, got);
    at_ += got;
    return true;
  }
  std::string error() const override { return {}; }

 private:
  std::string_view text_;
  size_t chunk_;
  size_t at_ = 0;
};

bool SameView(const Outcome& a, const Outcome& b) {
  if (a.length != b.length || a.headerOk != b.headerOk || a.family != b.family) return false;
  if (a.header.values != b.header.values || a.header.linesRead != b.header.linesRead) return false;
  if (a.image.blocks.size() != b.image.blocks.size()) return false;
  for (size_t k = 0; k < a.image.blocks.size(); ++k) {
    if (a.image.blocks[k].address != b.image.blocks[k].address ||
        a.image.blocks[k].words != b.image.blocks[k].words) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Lines cut by hand: "\n" ends a line, a "\r" before it (or at the very end) is dropped.
  std::vector<std::string> cut;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    cut.push_back(std::move(line));
    start = end + 1;
  }
  const VectorLodLines byHand(cut);
  LodMeasureDetail measure;
  const size_t length = MeasureLodImage(byHand, &measure);
  Check(measure.lines <= byHand.size());
  const Outcome handOutcome = RunPasses(byHand, length);
  const Outcome beyond = RunPasses(byHand, SIZE_MAX);
  Check(beyond.image.blocks.size() >= handOutcome.image.blocks.size());

  // The same text streamed in two pieces.
  LodTextLines streamed;
  const size_t split = size > 0 ? data[0] % (size + 1) : 0;
  const bool fed = streamed.Feed(text.substr(0, split)) && streamed.Feed(text.substr(split)) &&
                   streamed.Finish();
  const bool hasNul = text.find('\0') != std::string_view::npos;
  Check(fed != hasNul);
  if (fed) {
    Check(streamed.size() == measure.lines);
    const Outcome streamedOutcome = RunPasses(streamed, MeasureLodImage(streamed));
    Check(SameView(handOutcome, streamedOutcome));
  }

  // The same text read back from a source, as inspect reads a file.
  MemorySource source(text, size > 0 ? 1 + data[size - 1] % 64 : 1);
  LodStreamLines read(source);
  Check(read.Scan() != hasNul);
  if (!hasNul) {
    Check(read.size() == measure.lines && read.trailingLines() == streamed.trailingLines());
    const Outcome readOutcome = RunPasses(read, MeasureLodImage(read));
    Check(read.error().empty());
    Check(SameView(handOutcome, readOutcome));
  }
  return 0;
}
