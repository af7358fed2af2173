// veltisp-cli's commands run in-process (tests/support/cli_here.h), on Linux: info, a test build's
// refusal of the system's controllers, update --all, a replay the tool departs from, and what
// veltisp-cli report puts in its archive. The controller is served by the emulator's own code in
// this process, over its socket in a directory, or simulated by the command itself; the program's
// waits run ten times faster, as every controller here is emulated. What needs a process (signals,
// the process's limits, Ctrl+C) is in cli_update_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/session/tar_gz.h"
#include "emu/recording.h"
#include "emu/virtual_controller.h"
#include "firmware/embedded_image.h"
#include "tests/support/cli_here.h"
#include "tests/support/run.h"

namespace veltisp {
namespace {

namespace fs = std::filesystem;
using testing::EnvSetting;
using testing::Json;
using testing::Ran;

class CliCommands : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "usb"); }

  // Plugs in an emulated controller in dir_/usb, as veltisp-emu --dir would serve it.
  void PlugController(emu::ControllerConfig config = {}) {
    emu::VirtualControllerOptions options;
    options.dir = (dir_ / "usb").string();
    options.name = "pad0";
    options.controller = std::move(config);
    options.on_log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
    controller_ = std::make_unique<emu::VirtualController>(options);
    ASSERT_TRUE(controller_->Plug()) << controller_->LastError();
  }
  std::string ControllerLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  Ran Cli(std::vector<std::string> args, std::vector<EnvSetting> env = {}) {
    env.emplace_back("VELTISP_TEST_TIME_SCALE", "10");
    return testing::RunCliHere(args, dir_.path(), env);
  }
  // With the state folder (the kept captures, the log) in dir_/state.
  Ran CliKeeping(std::vector<std::string> args) {
    return Cli(std::move(args), {{"XDG_STATE_HOME", (dir_ / "state").string()}});
  }
  fs::path Kept() const { return dir_ / "state" / "veltisp" / "captures"; }
  std::string Usb() const { return (dir_ / "usb").string(); }

  testing::ScratchDir dir_{"veltisp-cmd"};
  std::mutex logMutex_;
  std::string log_;
  std::unique_ptr<emu::VirtualController> controller_;
};

TEST_F(CliCommands, InfoReadsTheChipAndNoControllerIsExitTwo) {
  emu::ControllerConfig config;
  config.chip_id = 0x08090001;
  PlugController(config);
  Ran r = Cli({"info", "--json", "--virtual", Usb()});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = r.json();
  // The word as the text writes it, so that a script and a person quote the same thing.
  EXPECT_EQ(j["chip_id"].text, "0x08090001");
  EXPECT_EQ(j["chip_number"].number, 0x0809u);
  EXPECT_TRUE(j["supported"].boolean);
  Ran text = Cli({"info", "--virtual", Usb()});
  EXPECT_NE(text.out.find("Chip identification word: 0x08090001 (chip number 0x0809)"), std::string::npos) << text.out;
  controller_.reset();

  Ran none = Cli({"update", "--virtual", Usb()});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no controller"), std::string::npos) << none.err;
  Ran bad = Cli({"update", "--fault", "drop-output=1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--simulate"), std::string::npos) << bad.err;
}

// The system's HID devices may be real controllers: a build carrying test data refuses them before
// it opens anything, in every command that writes, and says why and how to get through. Where no
// controller is attached (as here), an update says that instead; the station, which waits for
// controllers to come, refuses at once.
TEST_F(CliCommands, ATestBuildRefusesTheSystemsControllersUnlessAllowed) {
  const bool testBuild = firmware::EmbeddedImageIsPlaceholder();
  struct Case {
    std::vector<std::string> args;
    bool refusedInATestBuild;
  } cases[] = {
      {{"update", "--json"}, false},
      {{"update", "--all", "--json"}, false},
      {{"station", "--json"}, true},
      // Allowed, it goes on to look for a controller, and there is none here.
      {{"update", "--json", "--allow-test-firmware"}, false},
  };
  for (const Case& c : cases) {
    const std::string line = c.args[0] + " " + c.args[1];
    // A product build would go on watching for controllers in the station: nothing to ask there.
    if (!testBuild && c.args[0] == "station") continue;
    Ran run = Cli(c.args, {{"VELTISP_VIRTUAL_DIR", std::nullopt}});
    EXPECT_EQ(run.status, 2) << line;
    const Json j = run.json();
    ASSERT_EQ(j.kind, Json::kObject) << line << ": " << run.out;
    const bool refused = testBuild && c.refusedInATestBuild;
    EXPECT_EQ(refused, j["error"].text.find("refused: this build carries test firmware") != std::string::npos)
        << line << ": " << run.out;
    if (refused) {
      EXPECT_NE(j["error"].text.find("--allow-test-firmware"), std::string::npos);
    } else {
      EXPECT_NE(j["error"].text.find("no controller found"), std::string::npos) << line << ": " << run.out;
    }
  }
}

// A command that talks to controllers writes its run into the log the window writes, each line
// saying which program wrote it; a log it cannot open costs the update nothing.
TEST_F(CliCommands, AnUpdateGoesIntoTheSharedLogTaggedWithItsProgram) {
  const fs::path state = dir_ / "state" / "veltisp";
  fs::create_directories(state);
  const std::string window = "2026-12-17 04:01:02.345 veltisp[77] USB found! (04:01:02)\n";
  { std::ofstream(state / "veltisp.log") << window; }
  Ran r = CliKeeping({"update", "--simulate"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = testing::ReadFile(state / "veltisp.log");
  ASSERT_EQ(log.compare(0, window.size(), window), 0) << log;
  std::istringstream lines(log.substr(window.size()));
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} veltisp-cli\[\d+\] .*)");
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_GT(count, 5u);
  for (const char* step : {"] veltisp-cli " VELTISP_VERSION ": update --simulate (", "] ---- Update started: ",
                           "] ---- Update ended: PASS (", "] veltisp-cli update ended with exit status 0 ("})
    EXPECT_NE(log.find(step), std::string::npos) << step << " in\n" << log;
  // An update that went well leaves nothing that reads like a fault.
  for (const char* alarm : {"Failed to", "Invalid device!", "error code", "Device not found"})
    EXPECT_EQ(log.find(alarm), std::string::npos) << alarm << " in\n" << log;
  EXPECT_EQ(r.err.find("log"), std::string::npos) << r.err;

  fs::remove(state / "veltisp.log");
  fs::create_directory(state / "veltisp.log");
  Ran quiet = CliKeeping({"update", "--simulate"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("log"), std::string::npos) << quiet.err;
  Ran verbose = CliKeeping({"update", "--simulate", "--verbose"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  const std::string why = "veltisp-cli: no log is kept: cannot open the log " + (state / "veltisp.log").string();
  const size_t at = verbose.err.find(why);
  EXPECT_NE(at, std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.err.find("no log is kept", at + why.size()), std::string::npos) << verbose.err;
}

// update --all as a script runs it, on simulated controllers: one result per controller, and a
// refusal of what it cannot do.
TEST_F(CliCommands, UpdateAllPrintsOneResultPerController) {
  Ran all = Cli({"update", "--all", "--simulate=3", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  const Json results = all.json();
  ASSERT_EQ(results.items.size(), 3u) << all.out;
  for (size_t i = 0; i < 3; ++i) {
    const Json& r = results.items[i];
    EXPECT_EQ(r["result"].text, "success") << all.out;
    EXPECT_EQ(r["serial"].text, "sim" + std::to_string(i + 1));
    EXPECT_NE(r["path"].text.find("1d79-1234-sim" + std::to_string(i + 1)), std::string::npos);
    EXPECT_GT(r["seconds"].real, 0.0);
  }

  // Each failed controller's reports are named, in the text and the JSON alike.
  Ran failed = CliKeeping({"update", "--all", "--simulate=2", "--json", "--fault", "corrupt-input=120"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  const Json failures = failed.json();
  ASSERT_EQ(failures.items.size(), 2u) << failed.out;
  std::vector<std::string> kept;
  for (const Json& r : failures.items) {
    EXPECT_EQ(r["result"].text, "failure");
    ASSERT_EQ(r["kept_capture"].kind, Json::kString) << failed.out;
    kept.push_back(r["kept_capture"].text);
    EXPECT_EQ(fs::path(kept.back()).parent_path(), Kept()) << kept.back();
    EXPECT_TRUE(fs::is_regular_file(kept.back())) << kept.back();
  }
  EXPECT_NE(kept[0], kept[1]);
  Ran told = CliKeeping({"update", "--all", "--simulate", "--fault", "corrupt-input=120"});
  EXPECT_EQ(told.status, 1);
  const size_t at = told.out.find("; its reports are kept in " + Kept().string() + "/update-");
  ASSERT_NE(at, std::string::npos) << told.out;
  EXPECT_EQ(told.out.rfind("FAIL  ", at), 0u) << told.out;
  const std::string path = told.out.substr(at + 26, told.out.find('\n', at) - at - 26);
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  // A passed one's capture is in the JSON too.
  EXPECT_EQ(CliKeeping({"update", "--all", "--simulate", "--json"}).json().items[0]["kept_capture"].kind, Json::kString);

  struct Refusal {
    std::vector<std::string> args;
    const char* words;
  } refusals[] = {
      {{"update", "--all", "--json", "--virtual", Usb()}, "no controller found"},
      {{"update", "--all", "--device", "/dev/hidraw0", "--simulate"}, "cannot be combined"},
      {{"update", "--all", "--capture", "c.txt", "--simulate"}, "not with --all"},
  };
  for (const Refusal& r : refusals) {
    Ran ran = Cli(r.args);
    EXPECT_EQ(ran.status, 2) << r.words;
    EXPECT_NE(ran.err.find(r.words), std::string::npos) << r.words << ": " << ran.err;
  }
}

// A tool that writes one byte differently from the recorded one is caught at that report: the
// capture of a successful update with one byte of its 50th written report changed stands for it.
TEST_F(CliCommands, AReplayStopsWhereTheToolDiffers) {
  const fs::path capture = dir_ / "capture.txt";
  ASSERT_EQ(Cli({"update", "--simulate", "--capture", capture.string()}).status, 0);
  std::istringstream in(testing::ReadFile(capture));
  std::ostringstream edited;
  std::string line, original, changed;
  int written = 0, number = 0, changedLine = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line[0] == '>' && ++written == 50) {
      original = line;
      line[6] = line[6] == '0' ? '1' : '0';  // byte 1, the channel ("30" becomes "31")
      changed = line;
      changedLine = number;
    }
    edited << line << "\n";
  }
  auto recording = std::make_shared<emu::Recording>();
  ASSERT_EQ(emu::ParseRecording(edited.str(), *recording), "");
  emu::ControllerConfig config;
  config.replay = recording;
  PlugController(config);
  Ran r = Cli({"update", "--json", "--virtual", Usb()});
  EXPECT_EQ(r.status, 1) << r.out;
  const emu::ControllerStats stats = controller_->Stats();
  EXPECT_EQ(stats.replayed_outputs, 49u);
  const std::string divergence = "report 50 the tool wrote differs from the recording (line " +
                                 std::to_string(changedLine) + ") from byte 1: expected" + changed.substr(1) +
                                 ", received" + original.substr(1);
  EXPECT_EQ(stats.replay_divergence, divergence);
  EXPECT_NE(ControllerLog().find("replay stopped: " + divergence), std::string::npos) << ControllerLog();
}

// veltisp-cli report: the window's log, the kept captures and the facts gathered now, and nothing
// else of the state folder, nor anything from outside it.
TEST_F(CliCommands, AReportHoldsTheLogTheCapturesAndTheFactsOnly) {
  ASSERT_EQ(CliKeeping({"update", "--simulate", "--capture", (dir_ / "elsewhere.txt").string()}).status, 0);
  Ran failed = CliKeeping({"update", "--simulate", "--fault", "corrupt-input=120"});
  ASSERT_EQ(failed.status, 1);
  // A person is told where the failed update's reports are.
  EXPECT_NE(failed.err.find("the update's reports are kept in " + Kept().string() + "/update-"), std::string::npos)
      << failed.err;
  const fs::path state = dir_ / "state" / "veltisp";
  { std::ofstream(state / "veltisp.log") << "10:00:00 the window's log\n"; }
  { std::ofstream(state / "notes.txt") << "private notes"; }
  { std::ofstream(dir_ / "secret.txt") << "a secret"; }
  fs::create_symlink(dir_ / "secret.txt", state / "veltisp.log.1");
  fs::create_symlink(dir_ / "secret.txt", Kept() / "update-20000101-000000-000-1-1.cap.gz");
  std::vector<std::string> captures;
  for (const auto& entry : fs::directory_iterator(Kept()))
    if (!entry.is_symlink() && entry.is_regular_file()) captures.push_back(entry.path().filename().string());
  std::sort(captures.begin(), captures.end());
  ASSERT_EQ(captures.size(), 2u);

  PlugController();
  const std::string archive = (dir_ / "report.tar.gz").string();
  Ran report = CliKeeping({"report", archive, "--virtual", Usb()});
  ASSERT_EQ(report.status, 0) << report.err;
  // The archive is read with the system's own tar and gzip, not with the program's code.
  const std::string in = "cd '" + dir_.path().string() + "' && ";
  Ran listed = testing::RunShell(in + "tar -tzf report.tar.gz | sed 's|^[^/]*/||' | sort", dir_.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "captures/" + captures[0] + "\ncaptures/" + captures[1] + "\nfacts.txt\nveltisp.log\n");
  ASSERT_EQ(testing::RunShell(in + "mkdir x && tar -xzf report.tar.gz -C x --strip-components=1", dir_.path()).status, 0);
  for (const std::string& name : captures)
    EXPECT_TRUE(testing::ReadFile(dir_ / "x" / "captures" / name) == testing::ReadFile(Kept() / name)) << name;
  EXPECT_EQ(testing::ReadFile(dir_ / "x" / "veltisp.log"), "10:00:00 the window's log\n");
  const std::string facts = testing::ReadFile(dir_ / "x" / "facts.txt");
  for (const std::string& fact :
       {std::string("program: veltisp-cli " VELTISP_VERSION "\n"), std::string("\nfirmware: "),
        std::string("\nsystem: Linux "), "\ncontrollers:\n  " + (dir_ / "usb" / "1d79-1234-pad0").string() + "  1d79:1234",
        std::string("\nudev rule: "), std::string("\ngroup plugdev: "), std::string("\ncaptures kept: 2\n")})
    EXPECT_NE(facts.find(fact), std::string::npos) << fact << " in\n" << facts;
  Ran everything = testing::RunShell(
      in + "gzip -dc report.tar.gz | grep -a -c -e 'a secret' -e 'private notes' -e elsewhere", dir_.path());
  EXPECT_EQ(everything.out, "0\n");
  // What it holds is said, with where it is.
  EXPECT_NE(report.out.find("Wrote " + archive + " ("), std::string::npos) << report.out;
  for (const std::string& name : {std::string("facts.txt"), std::string("veltisp.log"), "captures/" + captures[0]})
    EXPECT_NE(report.out.find("  " + name + " "), std::string::npos) << name << " in " << report.out;

  // An existing file is never replaced.
  Ran again = CliKeeping({"report", archive});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find(archive + " exists already"), std::string::npos) << again.err;
  // --no-capture keeps none.
  ASSERT_EQ(CliKeeping({"update", "--simulate", "--no-capture"}).status, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(Kept()), fs::directory_iterator()), 3);
  // A state folder that cannot be made is said, and the update goes on.
  { std::ofstream(dir_ / "blocked") << "a file"; }
  Ran blocked = Cli({"update", "--simulate"}, {{"XDG_STATE_HOME", (dir_ / "blocked").string()}});
  EXPECT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_NE(blocked.err.find("veltisp-cli: the update's capture is not kept: cannot make the capture folder " +
                             (dir_ / "blocked" / "veltisp").string()),
            std::string::npos)
      << blocked.err;
}


// Files in `folder` whose names end with `ending`: what a write under a name of its own leaves.
size_t FilesEndingWith(const fs::path& folder, const std::string& ending) {
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    found += name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
  }
  return found;
}

// --capture FILE is replaced only by a whole capture: a command that stops at one of its checks (or
// before the update) leaves an earlier file as it was, and leaves nothing beside it.
TEST_F(CliCommands, ACaptureFileIsReplacedOnlyByAWholeCapture) {
  const fs::path capture = dir_ / "c.txt";
  const std::string earlier = "> 01 02\n< 03\n";
  { std::ofstream(capture) << earlier; }
  const std::string named = capture.string(), nowhere = (dir_ / "nowhere").string();
  const std::vector<std::vector<std::string>> stoppedEarly = {
      {"update", "--simulate", "--fault", "drop-ouput=3", "--capture", named},
      {"info", "--simulate", "--fault", "drop-ouput=3", "--capture", named},
      {"update", "--virtual", nowhere, "--capture", named},
      // No controller attached: the session opens, the capture too, and then it stops.
      {"update", "--virtual", Usb(), "--capture", named},
      {"info", "--virtual", Usb(), "--capture", named},
      // A test build refuses the system's controllers, a product build finds none here.
      {"update", "--capture", named},
  };
  for (const auto& args : stoppedEarly) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    Ran r = Cli(args, {{"VELTISP_VIRTUAL_DIR", std::nullopt}});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(testing::ReadFile(capture), earlier);
    EXPECT_EQ(FilesEndingWith(dir_.path(), ".part"), 0u);
  }
  // A whole capture takes the name, for update and info alike.
  for (const char* command : {"update", "info"}) {
    ASSERT_EQ(Cli({command, "--simulate", "--capture", named}).status, 0) << command;
    const std::string taken = testing::ReadFile(capture);
    EXPECT_EQ(taken.rfind("> ", 0), 0u) << command << ": " << taken.substr(0, 40);
    EXPECT_GT(taken.size(), earlier.size()) << command;
    EXPECT_EQ(FilesEndingWith(dir_.path(), ".part"), 0u) << command;
  }
}

// A usage error with --json in any of its spellings is one JSON document; --json=0 asks for text.
TEST_F(CliCommands, AUsageErrorIsJsonWhenJsonIsAskedForInAnySpelling) {
  for (const char* json : {"--json", "--json=1", "--json=true"}) {
    Ran r = Cli({"update", json, "--bogus"});
    EXPECT_EQ(r.status, 2) << json;
    const Json j = r.json();
    ASSERT_EQ(j.kind, Json::kObject) << json << ": " << r.out;
    EXPECT_EQ(j["exit_status"].number, 2u) << json;
    EXPECT_NE(j["error"].text.find("--bogus"), std::string::npos) << json << ": " << r.out;
  }
  Ran text = Cli({"update", "--json=0", "--bogus"});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, "");
}

// A report's archive: written whole under its name or not at all, with a capture's name of any
// length, and a file too large to take named in the list and the facts.
TEST_F(CliCommands, AReportIsWholeUnderItsNameAndSaysWhatItLeftOut) {
  // Under its own name until it is complete.
  const fs::path archive = dir_ / "a.tar.gz";
  {
    app::TarGzWriter writer;
    ASSERT_EQ(writer.Create(archive.string()), "");
    writer.Add("x/one", "1", 0);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(FilesEndingWith(dir_.path(), ".part"), 1u);
    // Never closed: nothing is left, under either name.
  }
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(FilesEndingWith(dir_.path(), ".part"), 0u);

  // "-" is no file name here.
  Ran dash = CliKeeping({"report", "-"});
  EXPECT_EQ(dash.status, 2);
  EXPECT_NE(dash.err.find("give a file name"), std::string::npos) << dash.err;
  EXPECT_FALSE(fs::exists(fs::current_path() / "-"));

  const fs::path state = dir_ / "state" / "veltisp";
  fs::create_directories(Kept());
  const std::string longName = "update-20261217-104500-123-4242-1-" + std::string(150, 'n') + "-failed.cap.gz";
  { std::ofstream(Kept() / longName) << "a long-named capture"; }
  // Sparse: the report looks at its size and never reads it.
  { std::ofstream(state / "veltisp.log") << "x"; }
  fs::resize_file(state / "veltisp.log", (64ull << 20) + 1);

  Ran report = CliKeeping({"report", (dir_ / "r.tar.gz").string()});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(FilesEndingWith(dir_.path(), ".part"), 0u);
  const std::string in = "cd '" + dir_.path().string() + "' && ";
  Ran listed = testing::RunShell(in + "tar -tzf r.tar.gz | sed 's|^[^/]*/||' | sort", dir_.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "captures/" + longName + "\nfacts.txt\n");
  ASSERT_EQ(testing::RunShell(in + "mkdir x && tar -xzf r.tar.gz -C x --strip-components=1", dir_.path()).status, 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "x" / "captures" / longName), "a long-named capture");
  const std::string said = "veltisp.log: left out: 65 MiB, over the 64 MiB a report takes of one file";
  EXPECT_NE(testing::ReadFile(dir_ / "x" / "facts.txt").find("\n" + said + "\n"), std::string::npos);
  EXPECT_NE(report.out.find("It does not hold:\n  veltisp.log "), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("left out: 65 MiB"), std::string::npos) << report.out;
}

// A report of a home folder named after its user holds no trace of the name: the log's project
// path and the facts' controller paths say ~ and USER, and the printed list says what remains.
TEST_F(CliCommands, AReportOfAHomeNamedAfterItsUserHoldsNoTraceOfTheName) {
  const fs::path home = dir_ / "home" / "alicia";
  const fs::path usb = home / "usb";
  fs::create_directories(usb);
  const fs::path state = dir_ / "state" / "veltisp";
  fs::create_directories(state);
  {
    std::ofstream(state / "veltisp.log") << "2026-12-18 10:00:00.000 veltisp[1] PATH:" << home.string()
                                         << "/Downloads/job.isp\nalicia's controller; alicias-pad stays\n";
  }
  Ran report = Cli({"report", (dir_ / "r.tar.gz").string(), "--virtual", usb.string()},
                   {{"XDG_STATE_HOME", (dir_ / "state").string()}, {"HOME", home.string()}, {"USER", "alicia"}});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("Personal data: the home folder is written as ~"), std::string::npos) << report.out;
  const std::string in = "cd '" + dir_.path().string() + "' && ";
  ASSERT_EQ(testing::RunShell(in + "mkdir y && tar -xzf r.tar.gz -C y --strip-components=1", dir_.path()).status, 0);
  const std::string log = testing::ReadFile(dir_ / "y" / "veltisp.log");
  EXPECT_NE(log.find("PATH:~/Downloads/job.isp\nUSER's controller; alicias-pad stays\n"), std::string::npos) << log;
  const Ran traces = testing::RunShell(in + "grep -r -l -w alicia y || true", dir_.path());
  EXPECT_EQ(traces.out, "") << traces.out;
  EXPECT_NE(testing::ReadFile(dir_ / "y" / "facts.txt").find("personal data: the home folder"), std::string::npos);
}

}  // namespace
}  // namespace veltisp
