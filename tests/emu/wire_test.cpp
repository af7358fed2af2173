// CRC-32 and tunnel escaping of the emulated controller, checked against published check values
// and hand-written byte vectors rather than against any other encoder.
#include "emu/wire.h"

#include <gtest/gtest.h>

#include <string_view>

namespace veltisp::emu {
namespace {

// The span points at the characters in place and leaves out a literal's closing NUL, so the text
// behind s must outlive the call.
std::span<const uint8_t> BytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, MatchesTheZlibCheckValues) {
  EXPECT_EQ(Crc32(BytesOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(BytesOf("")), 0x00000000u);
  EXPECT_EQ(Crc32(BytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

// The state passes from call to call unfinalised and only Crc32Final turns it into the check
// value; the empty piece in the middle must leave it unchanged.
TEST(Crc32, PiecesGiveTheSameValueAsTheWhole) {
  uint32_t state = Crc32Update(kCrc32Init, BytesOf("1234"));
  state = Crc32Update(state, BytesOf(""));
  state = Crc32Update(state, BytesOf("56789"));
  EXPECT_EQ(Crc32Final(state), 0xCBF43926u);
}

TEST(Escaping, ReservedBytesTravelAsTwoBytes) {
  std::vector<uint8_t> out;
  // A reserved byte becomes 0x5C and its complement: 0x11 gives 0x5C 0xEE, since 0x11 ^ 0xFF =
  // 0xEE. A bare 0xA3 or 0xEE is not reserved and stays one byte.
  for (uint8_t b : {0x11, 0x13, 0x5C, 0x12, 0xA3, 0xEE, 0x00, 0xFF}) AppendEscaped(out, b);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x5C, 0xEE, 0x5C, 0xEC, 0x5C, 0xA3, 0x12, 0xA3, 0xEE, 0x00,
                                       0xFF}));
}

TEST(Escaping, UnescapeAcceptsOnlyTheThreePairs) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    // No value means the input is refused; an empty input is accepted and gives an empty vector
    // instead.
    std::optional<std::vector<uint8_t>> out;
  };
  const Case cases[] = {
      {"plain", {0xAD, 0x00, 0x07}, std::vector<uint8_t>{0xAD, 0x00, 0x07}},
      {"pairs", {0x5C, 0xEE, 0x5C, 0xEC, 0x5C, 0xA3}, std::vector<uint8_t>{0x11, 0x13, 0x5C}},
      {"escape then zero", {0x01, 0x5C, 0x00}, std::nullopt},
      {"escape then escape", {0x5C, 0x5C, 0xA3}, std::nullopt},
      {"lone escape at the end", {0x01, 0x5C}, std::nullopt},
      {"raw 0x11", {0x01, 0x11}, std::nullopt},
      {"raw 0x13", {0x13}, std::nullopt},
      {"empty", {}, std::vector<uint8_t>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(Unescape(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace veltisp::emu
