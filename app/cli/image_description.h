// What `veltisp-cli image` and `inspect` make of a LOD image: the three passes an update runs,
// with the data pass in its counting form (btflash::LodDataSurvey), and the text and JSON they
// print of it.
//
// The built-in image's description is made when the program is built, by
// veltisp-describe-image running this same code over the image file, and stored in the program:
// describing its 131 121 lines (and zeroing the survey's overlap map) cost `image` about three
// times a bare start of the program. A test checks that the stored description is what this code
// makes of the embedded lines at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/cli/json.h"
#include "btflash/lod.h"

namespace veltisp::cli {

struct LodDescription {
  size_t size = 0;
  btflash::LodMeasureDetail measure;
  bool headerOk = false;
  btflash::LodHeaderDetail header;
  uint8_t family = btflash::kFamilyBase02000000;
  std::optional<btflash::LodDataSurvey> survey;
};

LodDescription DescribeLod(const btflash::LodLines& lines);

// The JSON document (with its line end) both commands print; `extra`'s fields go right after
// "size".
std::string LodDescriptionJson(const LodDescription& d, const Json& extra);
// The lines from "Size:" on that both commands print.
std::string LodDescriptionText(const LodDescription& d);

// What `image --json` and `image` print of the built-in image, whole.
std::string BuiltInImageJson(const LodDescription& d, bool placeholder);
std::string BuiltInImageText(const LodDescription& d, bool placeholder);

// The built-in image's description as the build stored it (see the top of this file), or null
// when this build stores none (a cross build given no describing program): `image` then describes
// the embedded lines at run time.
struct StoredImageDescription {
  const char* const* jsonParts;  // null-terminated list; joined, BuiltInImageJson
  const char* const* textParts;  // the same for BuiltInImageText
  bool headerOk;
};
const StoredImageDescription* StoredBuiltInImageDescription();

}  // namespace veltisp::cli
