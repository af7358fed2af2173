// CRC-32 and tunnel escaping for the emulated controller; see wire.h.
#include "emu/wire.h"

#include <array>

namespace veltisp::emu {
namespace {

// Computes CRC-32 a byte at a time from a table built at compile time, and escapes or unescapes
// tunnel bytes. The functions share no mutable state, so a checksum's progress lives only in the
// register the caller passes along.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32Update(uint32_t state, std::span<const uint8_t> bytes) {
  // The low byte picks the entry that replaces eight single-bit shifts.
  for (uint8_t b : bytes) state = kCrcTable[(state ^ b) & 0xFFu] ^ (state >> 8);
  return state;
}

uint32_t Crc32(std::span<const uint8_t> bytes) { return Crc32Final(Crc32Update(kCrc32Init, bytes)); }

void AppendEscaped(std::vector<uint8_t>& out, uint8_t byte) {
  if (byte == 0x11 || byte == 0x13 || byte == kEscape) {
    out.push_back(kEscape);
    // For example, 0x11 goes out as 0x5C 0xEE.
    out.push_back(static_cast<uint8_t>(0xFF - byte));
  } else {
    out.push_back(byte);
  }
}

std::optional<std::vector<uint8_t>> Unescape(std::span<const uint8_t> escaped) {
  std::vector<uint8_t> plain;
  plain.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const uint8_t b = escaped[i];
    if (b == 0x11 || b == 0x13) return std::nullopt;
    if (b != kEscape) {
      plain.push_back(b);
      continue;
    }
    // Checked before ++i, which would otherwise read past the end.
    if (i + 1 == escaped.size()) return std::nullopt;
    const uint8_t next = escaped[++i];
    // These decode to 0x11, 0x13 and 0x5C respectively.
    if (next != 0xEE && next != 0xEC && next != 0xA3) return std::nullopt;
    plain.push_back(static_cast<uint8_t>(0xFF - next));
  }
  return plain;
}

}  // namespace veltisp::emu
