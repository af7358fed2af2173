// The built-in image's description that the build stored in the program is what the LOD passes
// make of the embedded lines now: the same image, the same placeholder verdict, the same code.
#include <gtest/gtest.h>

#include <string>

#include "app/cli/image_description.h"
#include "firmware/embedded_image.h"

namespace veltisp::cli {
namespace {

std::string Join(const char* const* parts) {
  std::string out;
  for (; *parts; ++parts) out += *parts;
  return out;
}

TEST(StoredImageDescription, IsWhatThePassesMakeOfTheEmbeddedLinesAtRunTime) {
  const StoredImageDescription* stored = StoredBuiltInImageDescription();
#if VELTISP_EXPECT_STORED_DESCRIPTION
  ASSERT_NE(stored, nullptr) << "the build was to store the built-in image's description";
#else
  if (!stored) GTEST_SKIP() << "a cross build given no describing program stores none";
#endif
  const LodDescription d = DescribeLod(firmware::EmbeddedLodImage());
  const bool placeholder = firmware::EmbeddedImageIsPlaceholder();
  EXPECT_EQ(Join(stored->jsonParts), BuiltInImageJson(d, placeholder));
  EXPECT_EQ(Join(stored->textParts), BuiltInImageText(d, placeholder));
  EXPECT_EQ(stored->headerOk, d.headerOk);
  // Not two empty descriptions that agree: the built-in image has its header and blocks.
  EXPECT_TRUE(d.headerOk);
  EXPECT_GT(d.survey->blockCount(), 0u);
}

}  // namespace
}  // namespace veltisp::cli
