// End to end: runs the built veltisp-cli (`image`, `inspect`) and reads what it prints, so the
// command line, the file reading and the passes are tested together, as a user meets them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/embedded_image.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::ReadFile;
using testing::Ran;
using namespace std::string_literals;

// ---- running the program ---------------------------------------------------------------------

class Cli : public ::testing::Test {
 protected:
  Ran Run(const std::string& args) {
    return testing::RunShell(std::string("'") + VELTISP_CLI + "' " + args, dir_.path());
  }

  std::string Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return "'" + path.string() + "'";
  }

  testing::ScratchDir dir_{"veltisp-cli"};
};

void ExpectBundledLayout(const Json& j) {
  EXPECT_EQ(j["size"].number, 1049253u);
  EXPECT_EQ(j["header_ok"].kind, Json::kBool);
  EXPECT_TRUE(j["header_ok"].boolean);
  EXPECT_EQ(j["missing"].kind, Json::kArray);
  EXPECT_TRUE(j["missing"].items.empty());
  EXPECT_EQ(j["family"].kind, Json::kNumber);
  EXPECT_EQ(j["family"].number, 1u);
  ASSERT_EQ(j["blocks"].items.size(), 32u);
  for (size_t k = 0; k < 32; ++k) {
    EXPECT_EQ(j["blocks"].items[k]["address"].number, 0x08010000u + 0x4000u * k) << k;
    EXPECT_EQ(j["blocks"].items[k]["words"].number, 4096u) << k;
  }
}

void ExpectOneLineError(const Ran& ran, const std::string& words) {
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
  EXPECT_NE(ran.err.find(words), std::string::npos) << ran.err;
}

// ---- image -----------------------------------------------------------------------------------

TEST_F(Cli, ImageJsonDescribesTheBuiltInImage) {
  const Ran ran = Run("image --json");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << "one line of JSON";
  const Json j = ran.json();
  ASSERT_EQ(j.kind, Json::kObject) << ran.out;
  ExpectBundledLayout(j);
  EXPECT_EQ(j["lines"].number, 131121u);
  EXPECT_EQ(j["placeholder"].kind, Json::kBool);
  EXPECT_EQ(j["placeholder"].boolean, firmware::EmbeddedImageIsPlaceholder());
}

TEST_F(Cli, ImageTextSaysPlainlyItIsAPlaceholder) {
  const Ran ran = Run("image");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.find("PLACEHOLDER") != std::string::npos,
            firmware::EmbeddedImageIsPlaceholder())
      << ran.out;
  EXPECT_NE(ran.out.find("0x0808C000  4096 words"), std::string::npos) << ran.out;
}

TEST_F(Cli, ImageLodReproducesTheFileItWasBuiltFrom) {
  const Ran ran = Run("image --lod");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out == ReadFile(VELTISP_FIRMWARE_LOD_FILE)) << "output differs from the file";
}

// ---- inspect ---------------------------------------------------------------------------------

TEST_F(Cli, InspectOfTheImageFileAgreesWithImage) {
  const Ran ran = Run(std::string("inspect --json '") + VELTISP_FIRMWARE_LOD_FILE + "'");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json j = ran.json();
  ASSERT_EQ(j.kind, Json::kObject) << ran.out;
  ExpectBundledLayout(j);
  EXPECT_EQ(j["lines"].kind, Json::kNone);
}

const std::string kHeader =
    "#$mode=m\n#$sectormap=(1 x 4k)\n#$base=0x08000000\n#$CALIB_BASE=1\n"
    "#$FACT_SETTINGS_BASE=2\n#$USER_DATA_BASE=3\n#$USER_DATA_SIZE=4\n";

struct InspectCase {
  const char* name;
  std::string content;
  int status;
  uint64_t size;
  uint64_t family;
  std::vector<std::string> missing;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // (address, words)
};

TEST_F(Cli, InspectTable) {
  const std::string lf = kHeader + "@02000000\n00000001\n#checksum=00000001\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  const InspectCase cases[] = {
      {"an address line decides the family", lf, 0, 117 + 9 + 8 + 18, 0, {},
       {{0x02000000, 1}}},
      {"CRLF line ends count as in the LF file", crlf, 0, 117 + 9 + 8 + 18, 0, {},
       {{0x02000000, 1}}},
      {"an empty file", "", 1, 0, 0,
       {"$mode", "$sectormap", "$base", "$CALIB_BASE", "$FACT_SETTINGS_BASE", "$USER_DATA_BASE",
        "$USER_DATA_SIZE"},
       {}},
      {"a missing key fails the header, the blocks are still shown",
       "#$mode=m\n@08010000\n1\n2\n#checksum=3\n", 1, 8 + 9 + 1 + 1 + 11, 1,
       {"$sectormap", "$CALIB_BASE", "$FACT_SETTINGS_BASE", "$USER_DATA_BASE", "$USER_DATA_SIZE"},
       {{0x08010000, 2}}},
      {"no checksum line: to the end of the file", kHeader + "@08010000\n1", 0, 117 + 9 + 1, 1,
       {}, {{0x08010000, 1}}},
      {"lines after the checksum line are not part of the image",
       kHeader + "@08010000\n#checksum=0\n@08020000\n1\n", 0, 117 + 9 + 11, 1, {},
       {{0x08010000, 0}}},
      {"bytes that are not ASCII but no NUL", "\xff\xfe\x80\n\x01\x02\n", 1, 5, 0,
       {"$mode", "$sectormap", "$base", "$CALIB_BASE", "$FACT_SETTINGS_BASE", "$USER_DATA_BASE",
        "$USER_DATA_SIZE"},
       {}},
  };
  for (const InspectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = Run("inspect --json " + Write("in.lod", c.content));
    EXPECT_EQ(ran.status, c.status) << ran.err;
    const Json j = ran.json();
    ASSERT_EQ(j.kind, Json::kObject) << ran.out;
    EXPECT_EQ(j["size"].number, c.size);
    EXPECT_EQ(j["header_ok"].boolean, c.status == 0);
    EXPECT_EQ(j["family"].number, c.family);
    std::vector<std::string> missing;
    for (const Json& m : j["missing"].items) missing.push_back(m.text);
    EXPECT_EQ(missing, c.missing);
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    for (const Json& b : j["blocks"].items) blocks.emplace_back(b["address"].number, b["words"].number);
    EXPECT_EQ(blocks, c.blocks);
  }
}

TEST_F(Cli, InspectRefusesFilesItCannotRead) {
  std::string binary;
  for (int i = 0; i < 1024; ++i) binary += static_cast<char>(i % 256);
  ExpectOneLineError(Run("inspect " + Write("binary.bin", binary)), "not a text file");
  ExpectOneLineError(Run("inspect --json " + Write("late-nul.lod", kHeader + "@08010000\n0\0"s)),
                     "NUL byte at offset 135");
  ExpectOneLineError(Run("inspect '" + (dir_ / "missing.lod").string() + "'"), "cannot open");
  ExpectOneLineError(Run("inspect '" + dir_.path().string() + "'"), "cannot read");
}

TEST_F(Cli, InspectStreamsALineOfFiftyMegabytes) {
  // One data line of 50 MB: only its first characters matter, its length counts in full.
  const size_t huge = size_t{50} << 20;
  const fs::path path = dir_ / "huge.lod";
  {
    std::ofstream out(path, std::ios::binary);
    out << kHeader << "@08010000\n12345678";
    const std::string nines(1 << 20, '9');
    for (size_t written = 8; written < huge; written += nines.size()) {
      out.write(nines.data(), static_cast<std::streamsize>(std::min(nines.size(), huge - written)));
    }
    out << "\n00000002\n#checksum=0\n";
  }
  const Ran ran = Run("inspect --json '" + path.string() + "'");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json j = ran.json();
  EXPECT_EQ(j["size"].number, 117u + 9 + huge + 8 + 11);
  ASSERT_EQ(j["blocks"].items.size(), 1u);
  EXPECT_EQ(j["blocks"].items[0]["words"].number, 2u);
}

// ---- usage -----------------------------------------------------------------------------------

TEST_F(Cli, UsageErrorsAndHelp) {
  const std::string file = Write("ok.lod", kHeader);
  ExpectOneLineError(Run("inspect"), "no FILE");
  ExpectOneLineError(Run("inspect " + file + " " + file), "one FILE");
  ExpectOneLineError(Run("inspect --bogus " + file), "--bogus");
  ExpectOneLineError(Run("image --bogus"), "--bogus");
  ExpectOneLineError(Run("image --json --lod"), "cannot be combined");

  const Ran imageHelp = Run("image --help");
  EXPECT_EQ(imageHelp.status, 0);
  EXPECT_EQ(imageHelp.out.rfind("usage: veltisp-cli image", 0), 0u) << imageHelp.out;
  const Ran inspectHelp = Run("inspect --help");
  EXPECT_EQ(inspectHelp.status, 0);
  EXPECT_EQ(inspectHelp.out.rfind("usage: veltisp-cli inspect", 0), 0u) << inspectHelp.out;
  // A file whose name starts with "-" after "--".
  const Ran dashed = Run("inspect --json -- " + Write("-dash.lod", kHeader));
  EXPECT_EQ(dashed.status, 0) << dashed.err;
}

}  // namespace
}  // namespace veltisp
