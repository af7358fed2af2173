/*
 * Describes a LOD image in two stages: DescribeLod runs the measuring, header and data passes into
 * one LodDescription, and the other functions only format that result as JSON or text. The
 * built-in image's forms wrap the general ones, adding whether the image is a placeholder.
 */
#include "app/cli/image_description.h"

#include <cstdarg>
#include <cstdio>

#include "base/hex.h"

namespace veltisp::cli {
namespace {

using btflash::LodDataSurvey;

// Formats twice, first to learn the length and then into the string. With 10 characters in `out`
// and 5 to add, it grows to 16 for the terminating null and is cut back to 15. No argument may
// point into `out`, since the resize can move its text.
[[gnu::format(gnu_printf, 2, 3)]] void Appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring call uses up `args`, so the second call needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

std::string Hex32(uint32_t v) { return Hex(v, 8); }

}  // namespace

// The order matters: the header pass needs the measured size, and the survey is built from the
// family and line count the header pass leaves. The data is walked even when the header is not
// usable, so blocks and warnings are still reported. The survey is set on every return, and the
// formatters below dereference it without a check.
LodDescription DescribeLod(const btflash::LodLines& lines) {
  LodDescription d;
  d.size = btflash::MeasureLodImage(lines, &d.measure);
  btflash::LodImage image;
  d.headerOk = btflash::ParseLodHeader(lines, d.size, image, &d.header);
  d.family = image.family;
  d.survey.emplace(d.family, d.header.linesRead);
  btflash::WalkLodData(lines, d.size, *d.survey);
  return d;
}

std::string LodDescriptionJson(const LodDescription& d, const Json& extra) {
  const LodDataSurvey& survey = *d.survey;
  Json doc;
  doc["size"] = d.size;
  // Json keeps insertion order, so these fields land between "size" and "header_ok".
  for (const auto& [key, value] : extra.items()) doc[key] = value;
  doc["header_ok"] = d.headerOk;
  doc["missing"] = d.header.missing;
  doc["family"] = d.family;
  // The counts are written apart from the lists because a list can hold fewer entries than were
  // counted.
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
  return JsonText(doc);
}

std::string LodDescriptionText(const LodDescription& d) {
  const LodDataSurvey& survey = *d.survey;
  std::string out;
  Appendf(out, "Size:    %zu characters in %zu lines%s\n", d.size, d.measure.lines,
          d.measure.checksumFound ? " (up to the checksum line)"
                                  : " (no checksum line: measured to the last line)");
  const std::string base = Hex32(btflash::LodFlashBase(d.family));
  if (d.headerOk) {
    // The header values are read only in this branch, where the header pass succeeded.
    Appendf(out, "Header:  usable; flash base %s (family %u), mode %s, sector map %s\n",
            base.c_str(), unsigned{d.family}, d.header.values[0].c_str(),
            d.header.values[1].c_str());
  } else {
    std::string missing;
    for (const std::string& key : d.header.missing) missing += (missing.empty() ? "" : ", ") + key;
    Appendf(out, "Header:  NOT usable: no value for %s (an update would stop here)\n",
            missing.c_str());
  }
  Appendf(out, "Blocks:  %zu, %zu words in all\n", survey.blockCount(), survey.wordCount());
  for (const btflash::LodBlockSummary& b : survey.blocks()) {
    Appendf(out, "  %s  %zu words  (line %zu)\n", Hex32(b.address).c_str(), b.words, b.line);
  }
  // With 12 blocks counted and 10 listed, this prints "... and 2 more blocks". The comparison also
  // keeps the unsigned subtraction from wrapping.
  if (survey.blockCount() > survey.blocks().size()) {
    Appendf(out, "  ... and %zu more blocks\n", survey.blockCount() - survey.blocks().size());
  }
  if (survey.warningCount() > 0) {
    Appendf(out, "Warnings: %zu\n", survey.warningCount());
    for (const btflash::LodWarning& w : survey.warnings()) {
      Appendf(out, "  line %zu: %s\n", w.line, w.text.c_str());
    }
    if (survey.warningCount() > survey.warnings().size()) {
      Appendf(out, "  ... and %zu more warnings\n",
              survey.warningCount() - survey.warnings().size());
    }
  }
  return out;
}

std::string BuiltInImageJson(const LodDescription& d, bool placeholder) {
  return LodDescriptionJson(d, Json{{"lines", d.measure.lines}, {"placeholder", placeholder}});
}

std::string BuiltInImageText(const LodDescription& d, bool placeholder) {
  std::string out = "Built-in firmware image";
  if (placeholder) {
    out +=
        ": PLACEHOLDER, not product firmware (its words are generated test data)\n"
        "         update and station write it only into emulated controllers, and into a real "
        "one only with --allow-test-firmware\n"
        "         (it replaces that controller's firmware with test data: only for testing the "
        "tool on a spare device)";
  }
  out += '\n';
  return out + LodDescriptionText(d);
}

}  // namespace veltisp::cli
