// Presents the generated arrays of embedded_data.h as LodLines and a check table, and the image
// parsed from those lines once.
#include "firmware/embedded_image.h"

#include <algorithm>

#include "firmware/embedded_data.h"

namespace veltisp::firmware {
namespace {

class EmbeddedLines final : public btflash::LodLines {
 public:
  size_t size() const override { return embedded::kLineCount; }

  std::string_view line(size_t i) const override {
    // The chunk holding line i is the last one whose first line is not after i.
    const embedded::Chunk* end = embedded::kChunks + embedded::kChunkCount;
    const embedded::Chunk* chunk =
        std::upper_bound(embedded::kChunks, end, i,
                         [](size_t n, const embedded::Chunk& c) { return n < c.firstLine; }) -
        1;
    const uint32_t chunkStart = embedded::kLineStart[chunk->firstLine];
    return std::string_view(chunk->text + (embedded::kLineStart[i] - chunkStart),
                            embedded::kLineStart[i + 1] - embedded::kLineStart[i]);
  }
};

}  // namespace

const btflash::LodLines& EmbeddedLodImage() {
  static const EmbeddedLines lines;
  return lines;
}

const Result<btflash::LodImage>& EmbeddedImage() {
  // A function-local static: the first caller parses, any other waits for it (C++ guarantees the
  // initialisation runs once even when threads race to it).
  static const Result<btflash::LodImage> image = btflash::ReadLodImage(EmbeddedLodImage());
  return image;
}

const std::vector<uint32_t>& EmbeddedBlockChecks() {
  static const std::vector<uint32_t> checks(embedded::kBlockChecks,
                                            embedded::kBlockChecks + embedded::kBlockCheckCount);
  return checks;
}

bool EmbeddedImageIsPlaceholder() { return embedded::kIsPlaceholder; }

}  // namespace veltisp::firmware
