// The bundled image as flash bytes, read from the LOD text by the tests on their own (not with the
// tool's parser): "@" lines set the address, data lines are words sent least significant byte
// first. Flash offset -> byte.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace veltisp::testing {

inline std::vector<std::pair<uint32_t, uint8_t>> LodImageBytes(const std::string& lodFile) {
  std::ifstream in(lodFile);
  std::vector<std::pair<uint32_t, uint8_t>> bytes;
  std::string line;
  uint32_t address = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      address = static_cast<uint32_t>(std::stoul(line.substr(1), nullptr, 16));
      continue;
    }
    uint32_t word = static_cast<uint32_t>(std::stoul(line, nullptr, 16));
    for (uint32_t b = 0; b < 4; ++b)
      bytes.emplace_back((address & 0xFFFFFF) + b, static_cast<uint8_t>(word >> (8 * b)));
    address += 4;
  }
  return bytes;
}

}  // namespace veltisp::testing
