// Hexadecimal text, the one way the tool writes numbers in base 16: messages, the trace, the
// command line's output and the virtual controllers' file names.
#pragma once

#include <cstdint>
#include <string>

namespace veltisp {

enum class HexCase { kUpper, kLower };

// The digits of `value` alone, zero-padded to at least `digits` (0: as many as it needs), e.g.
// HexDigits(0x1D79, 4, HexCase::kLower) == "1d79".
inline std::string HexDigits(uint64_t value, int digits = 0, HexCase letters = HexCase::kUpper) {
  const char* alphabet = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), alphabet[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (digits > 0 && out.size() < static_cast<size_t>(digits))
    out.insert(0, static_cast<size_t>(digits) - out.size(), '0');
  return out;
}

// "0x" and the upper-case digits, e.g. Hex(0x8034000) == "0x8034000", Hex(0xF3, 2) == "0xF3",
// Hex(0x8010000, 8) == "0x08010000".
inline std::string Hex(uint64_t value, int digits = 0) { return "0x" + HexDigits(value, digits); }

}  // namespace veltisp
