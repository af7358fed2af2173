// veltisp-cli.exe and veltisp-emu.exe as processes, on Windows (under Wine here): the controller list
// on a machine whose HID devices are none of ours, the update over the emulator's named pipe with
// the emulator's flash dump compared with the image, and simulated updates. The same checks as the
// Linux end-to-end tests, through CreateProcess instead of a shell.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/lod_bytes.h"
#include "tests/support/json_reader.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::JsonReader;

using testing::ReadFile;
using testing::WindowsPath;

// A program's output as text: console programs end their lines with CR LF on Windows.
std::string ReadAll(const fs::path& p) {
  const std::string text = ReadFile(p);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// A path named in UTF-8 (this test program's own code page is not).
fs::path U8(const std::string& utf8) { return fs::path(Wide(utf8)); }

// One argument (UTF-8) as the C runtime's command-line parser reads it back.
std::wstring Quoted(const std::string& arg) {
  const std::wstring w = Wide(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : w) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

class Process {
 public:
  // Starts `program` with `args`, its stdout and stderr into `out` and `err`.
  Process(const std::string& program, const std::vector<std::string>& args, const fs::path& out,
          const fs::path& err) {
    std::wstring line = Quoted(program);
    for (const std::string& a : args) line += L" " + Quoted(a);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE o = CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
    HANDLE e = CreateFileW(err.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = o;
    si.hStdError = e;
    si.hStdInput = nullptr;
    const std::wstring exe = Wide(program);
    started_ = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              nullptr, &si, &info_);
    CloseHandle(o);
    CloseHandle(e);
  }
  ~Process() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(info_.hProcess, 99);
      WaitForSingleObject(info_.hProcess, 10000);
    }
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }
  // The exit status, or -1 when the process has not ended within `ms`.
  int Wait(DWORD ms) {
    if (!started_ || WaitForSingleObject(info_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<int>(code);
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  Json json() const { return JsonReader(out).ReadDocument(); }
};

class CliExe : public ::testing::Test {
 protected:
  CliExe() {
    std::random_device seed;
    dir_ = fs::temp_directory_path() / ("veltisp-cli-" + std::to_string(seed()));
    fs::create_directories(dir_ / "usb");
    // The program's waits (read time-outs, the final pause) run ten times faster for the emulated
    // controllers these tests update; the programs started inherit it.
    _putenv_s("VELTISP_TEST_TIME_SCALE", "10");
  }
  ~CliExe() override {
    emu_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Ran Cli(const std::vector<std::string>& args) {
    Process p(WindowsPath(VELTISP_CLI), args, dir_ / "stdout", dir_ / "stderr");
    EXPECT_TRUE(p.started());
    Ran r;
    r.status = p.Wait(120000);
    r.out = ReadAll(dir_ / "stdout");
    r.err = ReadAll(dir_ / "stderr");
    return r;
  }
  std::string Usb() const { return (dir_ / "usb").string(); }

  // Serves one controller in `usb` (UTF-8; usb/ by default) until the first connection ends,
  // then saves its flash.
  void StartEmulator(std::string usb = {}, std::vector<std::string> extra = {}) {
    if (usb.empty()) usb = Usb();
    std::vector<std::string> args{"--dir", usb, "--name", "pad0", "--once", "--flash-out",
                                  (dir_ / "flash.bin").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    emu_ = std::make_unique<Process>(WindowsPath(VELTISP_EMU), args, dir_ / "emu.out", dir_ / "emu.log");
    ASSERT_TRUE(emu_->started());
    const fs::path file = U8(usb) / "1d79-1234-pad0";
    for (int i = 0; i < 1000 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(file)) << ReadAll(dir_ / "emu.log");
  }

  fs::path dir_;
  std::unique_ptr<Process> emu_;
};

TEST_F(CliExe, ListShowsNoneOfTheMachinesOtherHidDevices) {
  // Wine's HID stack shows a mouse and a keyboard of its own; neither is a controller.
  const Ran r = Cli({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  const Ran text = Cli({"list"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("No controller found."), std::string::npos) << text.out;
}

TEST_F(CliExe, UpdateOverTheEmulatorsPipeLeavesTheImageInFlash) {
  StartEmulator();
  const Ran list = Cli({"list", "--json", "--virtual", Usb()});
  ASSERT_EQ(list.status, 0) << list.err;
  const Json found = list.json();
  ASSERT_EQ(found.items.size(), 1u) << list.out;
  EXPECT_EQ(found.items[0]["path"].text, (dir_ / "usb").string() + "/1d79-1234-pad0");

  const Ran r = Cli({"update", "--json", "--virtual", Usb()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json j = r.json();
  EXPECT_EQ(j["result"].text, "success") << r.out;
  EXPECT_EQ(j["chip_id"].number, 0x58560000u);
  // --once: the emulator ends with the session, after it saved the flash.
  ASSERT_EQ(emu_->Wait(20000), 0) << ReadAll(dir_ / "emu.log");
  const std::string log = ReadAll(dir_ / "emu.log");
  EXPECT_NE(log.find("image-end, 0 frames rejected, complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("no closing packet"), std::string::npos) << log;

  const std::string flash = ReadFile(dir_ / "flash.bin");
  ASSERT_EQ(flash.size(), 1u << 20);
  const auto bytes = testing::LodImageBytes(WindowsPath(VELTISP_BUNDLED_LOD_FILE));
  ASSERT_EQ(bytes.size(), 32u * 4096u * 4u);
  size_t wrong = 0;
  for (const auto& [offset, byte] : bytes)
    if (static_cast<uint8_t>(flash[offset]) != byte) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

TEST_F(CliExe, SimulatedUpdatesAndTheirFailures) {
  const Ran ok = Cli({"update", "--simulate", "--json"});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.json()["result"].text, "success");

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* words;  // in the reason or error
  } cases[] = {
      {{"update", "--simulate", "--json", "--fault", "corrupt-input=1"}, 1, "checksum"},
      {{"update", "--simulate", "--json", "--chip-id", "0x88070000"}, 1, "0x88070000"},
      {{"update", "--json", "--frobnicate"}, 2, "unknown option"},
      {{"update", "--json", "--virtual", Usb()}, 2, "no controller found"},
  };
  for (const Case& c : cases) {
    const Ran r = Cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.out << r.err;
    const Json j = r.json();
    ASSERT_EQ(j.kind, Json::kObject) << r.out;
    const std::string words = c.status == 1 ? j["reason"].text : j["error"].text;
    EXPECT_NE(words.find(c.words), std::string::npos) << c.args.back() << ": " << r.out;
  }
}

// A failed update played back from its capture over the emulator's pipe fails the same way: the
// one --capture wrote, and the one every update keeps in %LOCALAPPDATA%\veltisp\captures, which
// veltisp-cli report then puts in its archive.
TEST_F(CliExe, AFailedUpdatePlayedBackFromItsCaptureFailsTheSameWay) {
  std::string keptName;
  for (const char* fault : {"corrupt-input=120", "bad-check"}) {
    SCOPED_TRACE(fault);
    const bool fromKept = std::string(fault) == "bad-check";
    const std::string capture = (dir_ / "capture.txt").string();
    const Ran first = fromKept ? Cli({"update", "--simulate", "--json", "--fault", fault})
                               : Cli({"update", "--simulate", "--json", "--fault", fault, "--capture", capture});
    ASSERT_EQ(first.status, 1) << first.out << first.err;
    const std::string played = fromKept ? first.json()["kept_capture"].text : capture;
    ASSERT_NE(played, "") << first.out;
    if (fromKept) {
      EXPECT_NE(played.find("\\veltisp\\captures\\update-"), std::string::npos) << played;
      keptName = played.substr(played.rfind('\\') + 1);
    }
    StartEmulator({}, {"--replay", played});
    const Ran again = Cli({"update", "--json", "--no-capture", "--virtual", Usb()});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    for (const char* field : {"error", "category", "reason"})
      EXPECT_EQ(again.json()[field].text, first.json()[field].text) << field;
    EXPECT_EQ(emu_->Wait(20000), 0) << ReadAll(dir_ / "emu.log");
    EXPECT_NE(ReadAll(dir_ / "emu.log").find("the whole recording was played"), std::string::npos)
        << ReadAll(dir_ / "emu.log");
    emu_.reset();
  }
  const std::string archive = (dir_ / "report.tar.gz").string();
  const Ran report = Cli({"report", archive});
  ASSERT_EQ(report.status, 0) << report.err;
  for (const std::string& entry : {std::string("facts.txt"), "captures/" + keptName})
    EXPECT_NE(report.out.find("  " + entry + " "), std::string::npos) << entry << " in " << report.out;
  EXPECT_TRUE(fs::is_regular_file(U8(archive)));
}

// Arguments, file names and output are UTF-8 as on Linux (the programs' code page is UTF-8).
TEST_F(CliExe, PathsOutsideAsciiComeBackAsTheyAre) {
  const std::string usb = Usb() + "\\d\xc3\xa9";  // "dé" in UTF-8
  fs::create_directories(U8(usb));
  StartEmulator(usb);
  const Ran list = Cli({"list", "--json", "--virtual", usb});
  ASSERT_EQ(list.status, 0) << list.err;
  const Json found = list.json();
  ASSERT_EQ(found.items.size(), 1u) << list.out;
  EXPECT_EQ(found.items[0]["path"].text, usb + "/1d79-1234-pad0");
  const Ran update = Cli({"update", "--json", "--virtual", usb});
  EXPECT_EQ(update.status, 0) << update.out << update.err;
  const Ran missing = Cli({"list", "--json", "--virtual", usb + "\\n\xc3\xb6"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.json()["error"].text.find(usb + "\\n\xc3\xb6"), std::string::npos)
      << missing.out;
}

}  // namespace
}  // namespace veltisp
