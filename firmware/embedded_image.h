// The firmware image built into the tool, and the check value of each of its blocks.
//
// The image is chosen when the program is built (CMake cache variables VELTISP_FIRMWARE_LOD and
// VELTISP_FIRMWARE_CHECKS; by default the placeholder in firmware/) and is constant for the life
// of the program. EmbeddedImage() is what the update and `info` read: the LOD passes of
// btflash/lod.h run over its lines once per process, on first use, and the result is only read
// after that, from any thread. EmbeddedLodImage() is the text itself, for `image` (which
// describes the lines and keeps no words), `image --lod` and the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "btflash/lod.h"

namespace veltisp::firmware {

// The lines of the built-in image, the checksum line included.
const btflash::LodLines& EmbeddedLodImage();

// The built-in image as an update writes it (btflash::ReadLodImage over EmbeddedLodImage()):
// its family and blocks, or why its header cannot be used. The same object on every call.
const Result<btflash::LodImage>& EmbeddedImage();

// One value per block, in the order the data pass yields the blocks: the CRC-32 (reflected
// polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF) of the block's bytes as they go
// to the chip, each word least significant byte first.
const std::vector<uint32_t>& EmbeddedBlockChecks();

// True when the built-in image is the generated placeholder (no product firmware): it has the
// product layout, but its words are test data.
bool EmbeddedImageIsPlaceholder();

}  // namespace veltisp::firmware
