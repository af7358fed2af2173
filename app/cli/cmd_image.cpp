// veltisp-cli image / inspect: run the LOD passes over the built-in image or over a LOD file and
// tell what they make of it (length, header, family, blocks), for a person or as JSON.
//
// Both commands run the same three passes the update runs, so what they print is what an update
// would use; the data pass runs even when the header pass fails, to show as much as the file
// holds. Neither talks to a controller.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/json.h"
#include "btflash/lod.h"
#include "firmware/embedded_image.h"

namespace veltisp::cli {
namespace {

using btflash::LodLines;

constexpr const char* kImageHelp =
    "usage: veltisp-cli image [--json] [--lod]\n"
    "\n"
    "Describe the firmware image built into the tool: its length, header, flash base family and\n"
    "blocks, as the update reads them.\n"
    "\n"
    "  --json   print one JSON object: size, lines, placeholder, header_ok, missing, family,\n"
    "           blocks [{address, words}]\n"
    "  --lod    write the image as LOD text, one line each, and nothing else\n"
    "\n"
    "Exit status: 0 the header is usable, 1 it is not, 2 usage errors.\n";

constexpr const char* kInspectHelp =
    "usage: veltisp-cli inspect [--json] FILE\n"
    "\n"
    "Describe a LOD firmware file as the update would read it: its length up to the checksum\n"
    "line, header, flash base family and blocks. The file is not written anywhere.\n"
    "\n"
    "  --json   print one JSON object: size, header_ok, missing, family, blocks [{address, words}]\n"
    "\n"
    "Exit status: 0 the header is usable, 1 it is not, 2 usage or file errors (missing,\n"
    "unreadable, not text).\n";

struct Description {
  size_t size = 0;
  btflash::LodMeasureDetail measure;
  bool headerOk = false;
  btflash::LodHeaderDetail header;
  btflash::LodImage image;
};

Description Describe(const LodLines& lines) {
  Description d;
  d.size = btflash::MeasureLodImage(lines, &d.measure);
  d.headerOk = btflash::ParseLodHeader(lines, d.size, d.image, &d.header);
  d.image.blocks.clear();
  btflash::ParseLodData(lines, d.size, d.image);
  return d;
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// The fields both commands share; `extra` goes right after "size".
void PrintDescription(const Description& d, const Json& extra) {
  Json doc;
  doc["size"] = d.size;
  for (const auto& [key, value] : extra.items()) doc[key] = value;
  doc["header_ok"] = d.headerOk;
  doc["missing"] = d.header.missing;
  doc["family"] = d.image.family;
  Json blocks = Json::array();
  for (const btflash::LodBlock& b : d.image.blocks)
    blocks.push_back(Json{{"address", b.address}, {"words", b.wordCount}});
  doc["blocks"] = std::move(blocks);
  PrintJson(doc);
}

void PrintText(const Description& d) {
  std::printf("Size:    %zu characters in %zu lines%s\n", d.size, d.measure.lines,
              d.measure.checksumFound ? " (up to the checksum line)"
                                      : " (no checksum line: measured to the last line)");
  const char* base = d.image.family == btflash::kFamilyBase08000000 ? "0x08000000" : "0x02000000";
  if (d.headerOk) {
    std::printf("Header:  usable; flash base %s (family %u), mode %s, sector map %s\n", base,
                unsigned{d.image.family}, d.header.values[0].c_str(), d.header.values[1].c_str());
  } else {
    std::string missing;
    for (const std::string& key : d.header.missing) missing += (missing.empty() ? "" : ", ") + key;
    std::printf("Header:  NOT usable: no value for %s (an update would stop here)\n",
                missing.c_str());
  }
  size_t words = 0;
  for (const btflash::LodBlock& b : d.image.blocks) words += b.words.size();
  std::printf("Blocks:  %zu, %zu words in all\n", d.image.blocks.size(), words);
  for (const btflash::LodBlock& b : d.image.blocks) {
    std::printf("  %s  %d words\n", Hex32(b.address).c_str(), b.wordCount);
  }
}

bool WantsHelp(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// Writes every line of the image with a "\n" after it.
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

}  // namespace

int RunImage(const Args& args) {
  if (WantsHelp(args)) {
    std::fputs(kImageHelp, stdout);
    return 0;
  }
  bool json = false;
  bool lod = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--lod") {
      lod = true;
    } else {
      return UsageError("image: unexpected argument '" + a + "' (see veltisp-cli image --help)");
    }
  }
  if (json && lod) return UsageError("image: --json and --lod cannot be combined");

  const LodLines& lines = firmware::EmbeddedLodImage();
  if (lod) {
    if (!WriteLod(lines)) {
      return UsageError(std::string("image: cannot write the image: ") + std::strerror(errno));
    }
    return 0;
  }
  const Description d = Describe(lines);
  const bool placeholder = firmware::EmbeddedImageIsPlaceholder();
  if (json) {
    PrintDescription(d, Json{{"lines", d.measure.lines}, {"placeholder", placeholder}});
  } else {
    std::printf("Built-in firmware image%s\n",
                placeholder ? ": PLACEHOLDER, not product firmware (its words are generated test "
                              "data; do not write it into a controller you want to use)"
                            : "");
    PrintText(d);
  }
  return d.headerOk ? 0 : 1;
}

int RunInspect(const Args& args) {
  if (WantsHelp(args)) {
    std::fputs(kInspectHelp, stdout);
    return 0;
  }
  bool json = false;
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (const std::string& a : args) {
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && a == "--json") {
      json = true;
    } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      return UsageError("inspect: unknown option '" + a + "' (see veltisp-cli inspect --help)");
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 1) {
    return UsageError(files.empty() ? "inspect: no FILE given (see veltisp-cli inspect --help)"
                                    : "inspect: give one FILE only");
  }
  const std::string& path = files.front();

  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return UsageError("inspect: cannot open " + path + ": " + std::strerror(errno));
  btflash::LodTextLines lines;
  std::vector<char> buffer(size_t{1} << 20);
  bool ok = true;
  std::string error;
  while (ok) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n > 0 && !lines.Feed(std::string_view(buffer.data(), n))) {
      ok = false;
      error = path + ": " + lines.error();
    } else if (n < buffer.size()) {
      if (std::ferror(f)) {
        ok = false;
        error = "cannot read " + path + ": " + std::strerror(errno);
      }
      break;
    }
  }
  std::fclose(f);
  if (ok && !lines.Finish()) {
    ok = false;
    error = path + ": " + lines.error();
  }
  if (!ok) return UsageError("inspect: " + error);

  const Description d = Describe(lines);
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
  return d.headerOk ? 0 : 1;
}

}  // namespace veltisp::cli
