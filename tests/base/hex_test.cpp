// The one hexadecimal formatter: padding, case and the widest values, as the messages, the
// command line and the virtual controllers' file names use them.
#include <gtest/gtest.h>

#include "base/hex.h"

namespace veltisp {
namespace {

TEST(Hex, PadsCasesAndKeepsEveryDigit) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Hex(0), "0x0"},
      {Hex(0x8034000), "0x8034000"},
      {Hex(0xF3, 2), "0xF3"},
      {Hex(0x8010000, 8), "0x08010000"},
      {Hex(0xFFFFFFFFu, 8), "0xFFFFFFFF"},
      {Hex(0x123456789ABCDEFull), "0x123456789ABCDEF"},
      {HexDigits(0x1D79, 4, HexCase::kLower), "1d79"},
      {HexDigits(0x7, 4, HexCase::kLower), "0007"},
      {HexDigits(0xAB, 2), "AB"},
      {HexDigits(0x12345, 2), "12345"},  // padding never cuts
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got);
}

}  // namespace
}  // namespace veltisp
