// End to end: runs the built veltisp-cli (`image`, `inspect`) and reads what it prints, so the
// command line, the file reading and the passes are tested together, as a user meets them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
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
  // args is shell text and is pasted in as it stands, so callers quote their own paths; Write
  // already returns its path quoted. Only the program's path is quoted here.
  Ran Run(const std::string& args) {
    return testing::RunShell(std::string("'") + VELTISP_CLI + "' " + args, dir_.path());
  }

  // Returns the path in single quotes, ready to append to the arguments of Run. Writing the same
  // name again replaces the earlier content, which the tables below rely on when they reuse
  // in.lod.
  std::string Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // Binary mode keeps CRLF and NUL bytes as given. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before a command can read it.
    std::ofstream(path, std::ios::binary) << content;
    return "'" + path.string() + "'";
  }

  // GoogleTest builds a new fixture object for each test, so tests do not see each other's files.
  testing::ScratchDir dir_{"veltisp-cli"};
};

// Shared by the image and inspect tests, so both commands are held to the same numbers. An ASSERT
// in here leaves only this helper; the calling test goes on.
void ExpectBundledLayout(const Json& j) {
  // Characters up to and including the checksum line, without the line ends, so this is smaller
  // than the size of the file on disk.
  EXPECT_EQ(j["size"].number, 1049253u);
  // The kind is checked apart from the value, so that a member that is absent or of another type
  // cannot pass by way of a default value.
  EXPECT_EQ(j["header_ok"].kind, Json::kBool);
  EXPECT_TRUE(j["header_ok"].boolean);
  EXPECT_EQ(j["missing"].kind, Json::kArray);
  EXPECT_TRUE(j["missing"].items.empty());
  EXPECT_EQ(j["family"].kind, Json::kNumber);
  EXPECT_EQ(j["family"].number, 1u);
  ASSERT_EQ(j["blocks"].items.size(), 32u);
  for (size_t k = 0; k < 32; ++k) {
    // Each block holds 4096 words of 4 bytes, which is 0x4000, so every block starts where the one
    // before it ends. The last one, k = 31, starts at 0x0808C000.
    EXPECT_EQ(j["blocks"].items[k]["address"].number, 0x08010000u + 0x4000u * k) << k;
    EXPECT_EQ(j["blocks"].items[k]["words"].number, 4096u) << k;
    EXPECT_EQ(j["blocks"].items[k]["line"].number, 17u + 4097u * k) << k;
  }
  EXPECT_EQ(j["block_count"].number, 32u);
  EXPECT_EQ(j["word_count"].number, 32u * 4096u);
  // The product layout fills 512 KB of the flash without a gap or an overlap: nothing to warn of.
  EXPECT_EQ(j["warning_count"].kind, Json::kNumber);
  EXPECT_EQ(j["warning_count"].number, 0u);
  EXPECT_EQ(j["warnings"].kind, Json::kArray);
  EXPECT_TRUE(j["warnings"].items.empty());
}

// Exit status 2 stands for input or arguments that could not be used at all; a file that was read
// but has an incomplete header gives 1 instead.
void ExpectOneLineError(const Ran& ran, const std::string& words) {
  EXPECT_EQ(ran.status, 2);
  // The first newline must also be the last character. An empty err would pass this line, because
  // npos equals 0 - 1 in size_t; the search for words below is what rejects it.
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
  // 16 header lines, 32 blocks of 4097 lines and one line more: 16 + 131104 + 1 = 131121.
  EXPECT_EQ(j["lines"].number, 131121u);
  EXPECT_EQ(j["placeholder"].kind, Json::kBool);
  EXPECT_EQ(j["placeholder"].boolean, firmware::EmbeddedImageIsPlaceholder());
}

TEST_F(Cli, ImageTextSaysPlainlyItIsAPlaceholder) {
  const Ran ran = Run("image");
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Both sides are booleans and must agree, so the same test holds for a build with the
  // placeholder and for one with a real image: the word must appear in the first and must not in
  // the second.
  EXPECT_EQ(ran.out.find("PLACEHOLDER") != std::string::npos,
            firmware::EmbeddedImageIsPlaceholder())
      << ran.out;
  // ... and what that means for the update, with the way around it.
  EXPECT_EQ(ran.out.find("only into emulated controllers") != std::string::npos &&
                ran.out.find("--allow-test-firmware") != std::string::npos,
            firmware::EmbeddedImageIsPlaceholder())
      << ran.out;
  // The last of the 32 blocks, 0x08010000 + 31 * 0x4000, so the text form has to list the blocks
  // to the end.
  EXPECT_NE(ran.out.find("0x0808C000  4096 words"), std::string::npos) << ran.out;
}

// The first line of --version is the version alone (scripts and the package test read it); the
// second names the image: the placeholder's warning exactly when the build carries it, otherwise
// the image's file. The emulator says the same from the same configure-time fact, without the
// tool's code.
TEST_F(Cli, VersionOfEachProgramNamesTheBuiltInImage) {
  const bool placeholder = firmware::EmbeddedImageIsPlaceholder();
  // Only the file name is compared, since the programs print the image's name and the macro holds
  // the path used at build time.
  const std::string image = fs::path(VELTISP_FIRMWARE_LOD_FILE).filename().string();
  for (const auto& [name, program] : {std::pair{"veltisp-cli", VELTISP_CLI},
                                      std::pair{"veltisp-emu", VELTISP_EMU}}) {
    SCOPED_TRACE(name);
    // Run would start veltisp-cli both times, so the shell is called directly with the program of
    // this round.
    const Ran ran = testing::RunShell(std::string("'") + program + "' --version", dir_.path());
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::istringstream out(ran.out);
    std::string first, second, more;
    std::getline(out, first);
    std::getline(out, second);
    EXPECT_EQ(first, std::string(name) + " " + VELTISP_VERSION);
    // A third getline has to fail, which pins the output to exactly two lines.
    EXPECT_FALSE(std::getline(out, more)) << ran.out;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(second.rfind("firmware: ", 0), 0u) << second;
    EXPECT_EQ(second.find("placeholder test image") != std::string::npos, placeholder) << second;
    EXPECT_EQ(second.find(image) != std::string::npos, !placeholder) << second;
  }
}

TEST_F(Cli, ImageLodReproducesTheFileItWasBuiltFrom) {
  const Ran ran = Run("image --lod");
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, each over a megabyte,
  // when they differ.
  EXPECT_TRUE(ran.out == ReadFile(VELTISP_FIRMWARE_LOD_FILE)) << "output differs from the file";
}

// ---- inspect ---------------------------------------------------------------------------------

TEST_F(Cli, InspectOfTheImageFileAgreesWithImage) {
  const Ran ran = Run(std::string("inspect --json '") + VELTISP_FIRMWARE_LOD_FILE + "'");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json j = ran.json();
  ASSERT_EQ(j.kind, Json::kObject) << ran.out;
  ExpectBundledLayout(j);
  // The number of lines is reported by image only. A member that is absent from the document reads
  // as kNone.
  EXPECT_EQ(j["lines"].kind, Json::kNone);
}

const std::string kHeader =
    "#$mode=m\n#$sectormap=(1 x 4k)\n#$base=0x08000000\n#$CALIB_BASE=1\n"
    "#$FACT_SETTINGS_BASE=2\n#$USER_DATA_BASE=3\n#$USER_DATA_SIZE=4\n";

struct InspectCase {
  const char* name;
  std::string content;
  // 0 when the header is usable and 1 when a required key has no value; the loop below derives the
  // expected header_ok from it.
  int status;
  // Characters up to and including the checksum line, or to the end of the file when there is
  // none, without CR or LF.
  uint64_t size;
  uint64_t family;
  std::vector<std::string> missing;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // (address, words)
};

TEST_F(Cli, InspectTable) {
  // The sizes in the table are sums per line: 117 for the header, 9 for the address line, 8 for
  // the word and 18 for the checksum line. The address 0x02000000 overrides the header's $base,
  // hence family 0.
  const std::string lf = kHeader + "@02000000\n00000001\n#checksum=00000001\n";
  std::string crlf;
  // Every LF becomes CRLF, and the expected size stays the same because neither character counts.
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
    // EXPECT and not ASSERT: a failing header still has to yield a full JSON document, which is
    // checked next whatever the status was.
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
  // The byte values 0 to 255 four times over, so the very first byte is a NUL.
  for (int i = 0; i < 1024; ++i) binary += static_cast<char>(i % 256);
  ExpectOneLineError(Run("inspect " + Write("binary.bin", binary)), "not a text file");
  // This offset counts line feeds, unlike the size: 117 + 7 for the header, 10 for the address
  // line and one digit put the NUL at offset 135. The s suffix keeps the NUL in the literal.
  ExpectOneLineError(Run("inspect --json " + Write("late-nul.lod", kHeader + "@08010000\n0\0"s)),
                     "NUL byte at offset 135");
  ExpectOneLineError(Run("inspect '" + (dir_ / "missing.lod").string() + "'"), "cannot open");
  // A directory can be opened for reading but not read, so it must fail with the second message
  // and not with the one for a missing file.
  ExpectOneLineError(Run("inspect '" + dir_.path().string() + "'"), "cannot read");
}

TEST_F(Cli, InspectStreamsALineOfFiftyMegabytes) {
  // One data line of 50 MB: only its first characters matter, its length counts in full.
  const size_t huge = size_t{50} << 20;
  const fs::path path = dir_ / "huge.lod";
  {
    // The inner scope closes the stream, so the whole file is on disk before the command starts.
    std::ofstream out(path, std::ios::binary);
    out << kHeader << "@08010000\n12345678";
    const std::string nines(1 << 20, '9');
    // Starts at 8 for the digits already written. The last piece is cut to 1 MiB - 8 bytes, which
    // makes the line exactly 50 MiB long.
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
  // The huge line counts as one word, read from its first eight digits, and the short line after
  // it as the second.
  EXPECT_EQ(j["blocks"].items[0]["words"].number, 2u);
}

struct WarningCase {
  const char* name;
  std::string content;
  int status;  // warnings never change it
  std::vector<std::pair<uint64_t, std::string>> warnings;  // (line, words the text holds)
};

TEST_F(Cli, InspectWarnsOfWhatTheUpdateWouldPassOver) {
  const WarningCase cases[] = {
      {"a clean file", kHeader + "@08010000\n00000001\n#checksum=0\n", 0, {}},
      {"lines read in part and an overlap; the header is still usable",
       kHeader + "@08010000\n00000001 x\n123456789\n@08010004\n2\n#checksum=0\n", 0,
       {{9, "after the word (read as 0x00000001), 2 characters \" x\" ignored"},
        {10, "more than 8 hexadecimal digits"},
        {11, "overlaps the block of line 8: 4 bytes from 0x08010004"}}},
      {"a failing header keeps its exit status",
       "#$mode=m\n@02000000\n@zz\n1\n", 1,
       {{3, "address line without a hexadecimal digit"}}},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The quoted path is kept, because the same file is inspected twice: as JSON here and as text
    // further down.
    const std::string file = Write("in.lod", c.content);
    const Ran ran = Run("inspect --json " + file);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    const Json j = ran.json();
    ASSERT_EQ(j.kind, Json::kObject) << ran.out;
    EXPECT_EQ(j["warning_count"].number, c.warnings.size());
    ASSERT_EQ(j["warnings"].kind, Json::kArray) << ran.out;
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same k.
    ASSERT_EQ(j["warnings"].items.size(), c.warnings.size()) << ran.out;
    for (size_t k = 0; k < c.warnings.size(); ++k) {
      const Json& w = j["warnings"].items[k];
      EXPECT_EQ(w["line"].number, c.warnings[k].first) << w["text"].text;
      EXPECT_NE(w["text"].text.find(c.warnings[k].second), std::string::npos) << w["text"].text;
    }
    // The text form says the same, line by line.
    const Ran text = Run("inspect " + file);
    EXPECT_EQ(text.status, c.status);
    for (const auto& [line, words] : c.warnings) {
      EXPECT_NE(text.out.find("  line " + std::to_string(line) + ": "), std::string::npos)
          << text.out;
    }
    // The heading has to be absent when there is nothing to warn of, not followed by a zero.
    EXPECT_EQ(text.out.find("Warnings:") != std::string::npos, !c.warnings.empty()) << text.out;
  }
}

TEST_F(Cli, InspectListsTheFirstBlocksAndWarningsAndCountsTheRest) {
  // 1500 blocks without words at address 0, each outside the flash.
  std::string content = kHeader;
  for (int i = 0; i < 1500; ++i) content += "@0\n";
  const std::string file = Write("many.lod", content);

  const Ran ran = Run("inspect --json " + file);
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json j = ran.json();
  ASSERT_EQ(j.kind, Json::kObject) << ran.out.substr(0, 200);
  // The counts cover everything, while the lists stop at 1000 blocks and 100 warnings.
  EXPECT_EQ(j["block_count"].number, 1500u);
  EXPECT_EQ(j["word_count"].number, 0u);
  ASSERT_EQ(j["blocks"].items.size(), 1000u);
  EXPECT_EQ(j["blocks"].items[999]["line"].number, 1007u);
  EXPECT_EQ(j["warning_count"].number, 1500u);
  ASSERT_EQ(j["warnings"].items.size(), 100u);
  EXPECT_EQ(j["warnings"].items[99]["line"].number, 107u);

  const Ran text = Run("inspect " + file);
  EXPECT_NE(text.out.find("Blocks:  1500, 0 words in all\n"), std::string::npos);
  // 1500 - 1000 blocks and, below, 1500 - 100 warnings remain unlisted.
  EXPECT_NE(text.out.find("\n  ... and 500 more blocks\n"), std::string::npos);
  EXPECT_NE(text.out.find("Warnings: 1500\n"), std::string::npos);
  EXPECT_NE(text.out.find("\n  ... and 1400 more warnings\n"), std::string::npos);
}

TEST_F(Cli, InspectReadsAPipeAsAFile) {
  // inspect reads its input more than once; a pipe goes through a temporary copy.
  const std::string file = Write("in.lod", kHeader + "@08010000\n00000001\n#checksum=0\n");
  const Ran direct = Run("inspect --json " + file);
  const Ran piped = testing::RunShell("cat " + file + " | '" + std::string(VELTISP_CLI) +
                                          "' inspect --json /dev/stdin",
                                      dir_.path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Must match byte for byte, so the JSON may depend neither on the path nor on the kind of input.
  EXPECT_EQ(piped.out, direct.out);
  // A pipe that gives more than any image could is refused at the bound, not copied on and on.
  const Ran endless = testing::RunShell("yes 11223344 | '" + std::string(VELTISP_CLI) + "' inspect /dev/stdin",
                                        dir_.path());
  // yes never ends by itself; it stops once veltisp-cli exits and the pipe has no reader left. The
  // status is that of the last command in the pipeline.
  EXPECT_EQ(endless.status, 2) << endless.err;
  EXPECT_NE(endless.err.find("gives more than 64 MiB, more than any firmware image"), std::string::npos)
      << endless.err;
}

TEST_F(Cli, InspectErrorsWithJsonPrintOneErrorDocument) {
  // Three inputs that cannot be read and two usage errors. Even when the arguments are wrong,
  // --json must already be in force for the form of the error.
  const std::string cases[] = {
      "inspect --json '" + (dir_ / "missing.lod").string() + "'",
      "inspect --json " + Write("nul.lod", "@0\n\0"s),
      "inspect --json '" + dir_.path().string() + "'",
      "inspect --json",
      "inspect --json --bogus x",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    const Ran ran = Run(args);
    EXPECT_EQ(ran.status, 2);
    const Json j = ran.json();
    ASSERT_EQ(j.kind, Json::kObject) << ran.out;
    EXPECT_EQ(j["exit_status"].number, 2u);
    EXPECT_EQ(j["error"].kind, Json::kString);
    // An error document carries no partial result, so a script cannot take it for an image without
    // blocks.
    EXPECT_EQ(j["blocks"].kind, Json::kNone);
  }
}

// ---- memory ----------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define VELTISP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, GCC through the macro above. The two conditions are nested
// because a preprocessor without __has_feature could not parse the call in the same line as the
// defined test.
#define VELTISP_ASAN 1
#endif
#endif

// One run of veltisp-cli with stdout in `out`: its exit status and its own peak resident set in
// KiB, as wait4 reports it for exactly that process.
std::pair<int, long> RunMeasured(const std::vector<std::string>& args, const fs::path& out) {
  // cargv points into these strings, so argv must be complete before the pointers are taken and
  // must stay alive until execv.
  std::vector<std::string> argv = {VELTISP_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  // The child leaves through _exit only, so it neither flushes the test program's buffered output
  // a second time nor runs its exit handlers.
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Output goes to a file and not to a pipe, so the parent can simply wait without having to
    // drain it.
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Status -1 covers a failed fork, a failed wait and, on the next line, a program ended by a
  // signal; none of these can match an expected exit status.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

TEST_F(Cli, InspectMemoryIsBoundedWhateverTheFile) {
#ifdef VELTISP_ASAN
  GTEST_SKIP() << "AddressSanitizer's own memory says nothing of the program's";
#endif
  // Before inspect streamed its file, each of these took well over 100 MB (every line held, every
  // block and word kept); the requirement is under 64 MB for any input.
  const size_t lines = size_t{4} << 20;
  struct Input {
    const char* name;
    std::string line;
    uint64_t blocks;
    uint64_t words;
  };
  // The two extremes: 4194304 blocks without words, and one block at address 0 with 4194304 words,
  // since data before any address line forms a block there.
  const Input inputs[] = {{"address lines", "@0\n", lines, 0}, {"short data lines", "1\n", 1, lines}};
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    const fs::path path = dir_ / "big.lod";
    {
      std::string chunk;
      // 4096 copies per chunk and 1024 chunks give the 4194304 lines without holding the whole
      // file in the test itself.
      for (int i = 0; i < 4096; ++i) chunk += in.line;
      std::ofstream f(path, std::ios::binary);
      for (size_t written = 0; written < lines; written += 4096) f << chunk;
    }
    for (const bool json : {false, true}) {
      SCOPED_TRACE(json ? "--json" : "text");
      std::vector<std::string> args = {"inspect"};
      if (json) args.push_back("--json");
      args.push_back(path.string());
      const auto [status, peakKib] = RunMeasured(args, dir_ / "out");
      EXPECT_EQ(status, 1) << "no header: the file is still described";
      ASSERT_LT(peakKib, 64 * 1024) << "peak resident set " << peakKib << " KiB";
      if (json) {
        // Small memory alone would not do: the counts must still be exact when the lists are cut.
        const Json j = testing::JsonReader(ReadFile(dir_ / "out")).ReadDocument();
        EXPECT_EQ(j["block_count"].number, in.blocks);
        EXPECT_EQ(j["word_count"].number, in.words);
      }
    }
  }
}

// ---- usage -----------------------------------------------------------------------------------

TEST_F(Cli, UsageErrorsAndHelp) {
  // A file that inspect accepts, so each error below can come only from the arguments.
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
