// The parsed form of a LOD firmware image: runs of consecutive 32-bit words and the flash base
// family that the header names.
#pragma once

#include <cstdint>
#include <vector>

namespace veltisp::btflash {

struct LodBlock {
  uint32_t address = 0;  // bus address of the first word, as written on the address line
  std::vector<uint32_t> words;
};

// Flash base families: 1 for base 0x08000000, 0 for base 0x02000000.
constexpr uint8_t kFamilyBase08000000 = 1;
constexpr uint8_t kFamilyBase02000000 = 0;

struct LodImage {
  uint8_t family = kFamilyBase02000000;
  std::vector<LodBlock> blocks;  // the main block list, in address-line order
};

}  // namespace veltisp::btflash
