// End to end through processes and sockets: veltisp-emu serves a virtual controller in a
// directory, veltisp-cli finds it there and updates it, and the emulator's flash dump is compared
// with the image read from firmware/main.lod by this test on its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::ReadFile;
using testing::Ran;
using testing::ScratchDir;

class CliUpdate : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "usb"); }
  void TearDown() override { StopEmulator(); }

  // Starts veltisp-emu on dir_/usb and waits for its socket to appear.
  void StartEmulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {VELTISP_EMU, "--dir", (dir_ / "usb").string(), "--name", "pad0",
                                     "--flash-out", (dir_ / "flash.bin").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    emu_ = fork();
    ASSERT_GE(emu_, 0);
    if (emu_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::freopen((dir_ / "emu.log").c_str(), "w", stderr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(dir_ / "usb" / "1d79-1234-pad0"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir_ / "usb" / "1d79-1234-pad0")) << ReadFile(dir_ / "emu.log");
  }
  void StopEmulator() {
    if (emu_ <= 0) return;
    kill(emu_, SIGTERM);
    int status = 0;
    waitpid(emu_, &status, 0);
    emu_ = -1;
  }

  Ran Cli(const std::string& args) {
    return testing::RunShell(std::string("'") + VELTISP_CLI + "' " + args, dir_.path());
  }

  std::string Usb() const { return "--virtual '" + (dir_ / "usb").string() + "'"; }

  // Waits for the emulator to write its flash at the end of the session.
  std::string AwaitFlash() {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(dir_ / "flash.bin") && fs::file_size(dir_ / "flash.bin") == (1u << 20)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadFile(dir_ / "flash.bin");
  }

  ScratchDir dir_{"veltisp-e2e"};
  pid_t emu_ = -1;
};

// flash offset -> byte, from the LOD text: "@" lines set the address, data lines are words sent
// least significant byte first.
std::vector<std::pair<uint32_t, uint8_t>> ImageBytes() {
  std::ifstream in(VELTISP_BUNDLED_LOD_FILE);
  std::vector<std::pair<uint32_t, uint8_t>> bytes;
  std::string line;
  uint32_t address = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      address = static_cast<uint32_t>(std::stoul(line.substr(1), nullptr, 16));
      continue;
    }
    uint32_t word = static_cast<uint32_t>(std::stoul(line, nullptr, 16));
    for (uint32_t b = 0; b < 4; ++b) bytes.emplace_back((address & 0xFFFFFF) + b, static_cast<uint8_t>(word >> (8 * b)));
    address += 4;
  }
  return bytes;
}

TEST_F(CliUpdate, UpdatesAVirtualControllerAndTheFlashHoldsTheImage) {
  StartEmulator();
  const std::string capture = (dir_ / "capture.txt").string();
  Ran r = Cli("update --json " + Usb() + " --capture '" + capture + "'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json j = r.json();
  ASSERT_EQ(j.kind, Json::kObject) << r.out;
  EXPECT_EQ(j["result"].text, "success");
  EXPECT_EQ(j["code"].number, 0u);
  EXPECT_EQ(j["chip_id"].number, 0x58560000u);

  const std::string flash = AwaitFlash();
  ASSERT_EQ(flash.size(), 1u << 20);
  auto bytes = ImageBytes();
  ASSERT_EQ(bytes.size(), 32u * 4096u * 4u);
  size_t wrong = 0;
  for (auto& [offset, byte] : bytes)
    if (static_cast<uint8_t>(flash[offset]) != byte) ++wrong;
  EXPECT_EQ(wrong, 0u);

  // The capture: one line per report, the identification read first, the closing packet last.
  std::istringstream lines(ReadFile(capture));
  std::string first, line, last;
  std::getline(lines, first);
  std::string expectedFirst = "> 00 30 FF 0B AD 00 07 FF 02 00 60 A2 A1 03 9D";
  for (int i = 15; i < 64; ++i) expectedFirst += " 00";
  EXPECT_EQ(first, expectedFirst);
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, 2), "< ");
  EXPECT_EQ(line.size(), 2u + 64u * 3u - 1u);
  while (std::getline(lines, line)) last = line;
  EXPECT_EQ(last.substr(0, 29), "> 00 AB 00 00 00 01 00 00 00 ");
}

TEST_F(CliUpdate, SimulatedUpdateAndSimulatedFaults) {
  Ran ok = Cli("update --simulate --json");
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.json()["result"].text, "success");

  struct Case {
    const char* options;
    const char* words;  // expected somewhere in the reason
  } cases[] = {
      {"--chip-id 0x88070000", "0x88070000"},
      {"--fault corrupt-input=1", "checksum"},
      {"--fault unplug-after=400", "block"},
  };
  // Programming failures carry ProgramFlash's negative result.
  Ran unplugged = Cli("update --simulate --json --fault unplug-after=400");
  EXPECT_LT(unplugged.json()["code"].integer, 0) << unplugged.out;
  for (const auto& c : cases) {
    Ran r = Cli(std::string("update --simulate --json ") + c.options);
    EXPECT_EQ(r.status, 1) << c.options << r.out << r.err;
    Json j = r.json();
    EXPECT_EQ(j["result"].text, "failure") << c.options;
    EXPECT_NE(j["reason"].text.find(c.words), std::string::npos) << c.options << ": " << j["reason"].text;
  }
}

TEST_F(CliUpdate, InfoReadsTheChipAndNoControllerIsExitTwo) {
  StartEmulator({"--chip-id", "0x08090001"});
  Ran r = Cli("info --json " + Usb());
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = r.json();
  EXPECT_EQ(j["chip_id"].number, 0x08090001u);
  EXPECT_EQ(j["chip_number"].number, 0x0809u);
  EXPECT_TRUE(j["supported"].boolean);
  StopEmulator();

  fs::remove_all(dir_ / "usb");
  fs::create_directories(dir_ / "usb");
  Ran none = Cli("update " + Usb());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no controller"), std::string::npos) << none.err;
  Ran bad = Cli("update --fault drop-output=1");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--simulate"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace veltisp
