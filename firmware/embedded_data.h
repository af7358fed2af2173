// The arrays that firmware/embed_lod.py generates from the chosen LOD image at build time. Only
// embedded_image.cpp reads them; everyone else goes through firmware/embedded_image.h.
//
// Line i's characters start at kLineStart[i] in the concatenation of all chunks and end at
// kLineStart[i + 1]; no line crosses a chunk, and chunk c holds the lines from kChunks[c].firstLine
// to the next chunk's first line.
#pragma once

#include <cstdint>

namespace veltisp::firmware::embedded {

struct Chunk {
  uint32_t firstLine;
  const char* text;
};

extern const uint32_t kLineCount;
extern const uint32_t kLineStart[];  // kLineCount + 1 entries
extern const uint32_t kChunkCount;
extern const Chunk kChunks[];
extern const uint32_t kBlockCheckCount;
extern const uint32_t kBlockChecks[];
extern const bool kIsPlaceholder;

}  // namespace veltisp::firmware::embedded
