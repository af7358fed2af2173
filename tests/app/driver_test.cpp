// The update driver's window states, command slot and worker, seen through recorded controls.
#include <gtest/gtest.h>

#include <condition_variable>

#include "tests/support/recording_controls.h"
#include "app/failure_category.h"
#include "app/test_firmware.h"
#include "base/clock.h"
#include "firmware/embedded_image.h"
#include "btflash/lod.h"
#include "tests/app/fakes.h"
#include "tests/support/queue_until.h"

namespace veltisp::app {
namespace {

using testing::FakeBackend;
using testing::FakeDevice;
using testing::FakeSteps;
using testing::TraceRecorder;

const char* kPad = "/dev/virtual/1d79-1234-pad0";

btflash::VectorLodLines SmallImage(bool withUserDataSize = true) {
  std::vector<std::string> lines = {"#$mode=flsh_spi8m", "#$sectormap=(60 x 16k, 16 x 4k)",
                                    "#$base=0x08000000", "#$CALIB_BASE=0x000FE000",
                                    "#$FACT_SETTINGS_BASE=0x000FF000", "#$USER_DATA_BASE=0x000Fd000"};
  if (withUserDataSize) lines.push_back("#$USER_DATA_SIZE=0x00001000");
  for (const char* l : {"@08010000", "11223344", "55667788", "@08014000", "99AABBCC", "#checksum=00000000"})
    lines.push_back(l);
  return btflash::VectorLodLines(lines);
}

const std::vector<uint32_t> kChecks = {1, 2};

// A window with the worker driven by hand: WorkerPass() runs one pass on the test thread.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = SmallImage();
    backend_.Add(kPad);
  }
  void Make(bool chipOk = true, int programResult = 0, std::string project = {}) {
    dlg_ = std::make_unique<CVeltISPDlg>(controls_, backend_, clock_, project);
    dlg_->SetImage(&image_, &kChecks);
    dlg_->SetUpdateSteps(FakeSteps::Factory(log_, chipOk, programResult));
    dlg_->OnInitDialog(1082, 653);
  }
  std::shared_ptr<FakeDevice> Device() { return backend_.LastOpened(); }
  // Closing packets written to the device: report 00, code AB 00 00 00.
  std::vector<std::vector<uint8_t>> ClosingPackets(const std::shared_ptr<FakeDevice>& d) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& w : d->Writes())
      if (w.size() == 64 && w[1] == 0xAB && w[2] == 0 && w[3] == 0 && w[4] == 0) out.push_back(w);
    return out;
  }

  TraceRecorder trace_;
  RecordingControls controls_;
  FakeBackend backend_;
  ManualClock clock_;
  btflash::VectorLodLines image_;
  std::shared_ptr<FakeSteps::Log> log_ = std::make_shared<FakeSteps::Log>();
  std::unique_ptr<CVeltISPDlg> dlg_;
};

TEST_F(DriverTest, InitialisationHidesTheUpdateControlsAndSetsTitleAndStatusText) {
  Make();
  EXPECT_EQ(controls_.Title(), "Firmware Upgrade Tool V2.15 K207");
  EXPECT_EQ(controls_.Get(kIdcStatusText).text, "UPDATING - please do not disconnect your controller");
  for (int id : {kIdcStatusText, kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent}) {
    EXPECT_FALSE(controls_.Visible(id)) << id;
    EXPECT_FALSE(controls_.Enabled(id)) << id;
  }
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), kBmpDarkController);
  EXPECT_TRUE(trace_.Has("width:1082 height:653"));
  EXPECT_FALSE(dlg_->IsConnected());
}

TEST_F(DriverTest, ConnectShowsUpdateAndDisconnectReturnsToWaiting) {
  Make();
  dlg_->OnConnect();
  ASSERT_TRUE(dlg_->IsConnected());
  EXPECT_TRUE(trace_.IndexOf("Searching USB...") < trace_.IndexOf("USB found!"));
  EXPECT_TRUE(controls_.Visible(kIdcUpdate));
  EXPECT_TRUE(controls_.Enabled(kIdcUpdate));
  EXPECT_FALSE(controls_.Visible(kIdcExit));
  EXPECT_TRUE(controls_.Visible(kIdcProgress));
  EXPECT_EQ(controls_.Position(kIdcProgress), 0);
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), kBmpConnected);
  EXPECT_EQ(controls_.FrontRequests(), 1);
  EXPECT_EQ(dlg_->DevicePath(), kPad);

  auto device = Device();
  dlg_->Disconnect();
  EXPECT_FALSE(dlg_->IsConnected());
  EXPECT_TRUE(device->IsShut());
  EXPECT_TRUE(controls_.Visible(kIdcExit));
  for (int id : {kIdcStatusText, kIdcUpdate, kIdcProgress, kIdcResultMark, kIdcDigitHundreds,
                 kIdcDigitTens, kIdcDigitUnits, kIdcPercent})
    EXPECT_FALSE(controls_.Visible(id)) << id;
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), kBmpWaiting);  // the instructions come back
  // The closing packet, once: 0xAB then packet number 1, both little-endian, zeros after.
  auto packets = ClosingPackets(device);
  ASSERT_EQ(packets.size(), 1u);
  std::vector<uint8_t> expected(64, 0);
  expected[1] = 0xAB;
  expected[5] = 0x01;
  EXPECT_EQ(packets[0], expected);
}

// Letting go of a controller that is gone writes no closing packet: pulled out (its device says
// it hung up) before any notice is heard, or reported removed by the system while its link would
// still take a report (an emulated one that has not closed its end yet). The packet could not
// arrive, and a capture would say the host let go of it (its replay would then wait for the packet
// instead of pulling its controller out). One still there gets it, once.
TEST_F(DriverTest, NoClosingPacketGoesToAControllerThatIsGone) {
  enum class Gone { kNo, kPulledOut, kRemovalHeard };
  for (const Gone gone : {Gone::kNo, Gone::kPulledOut, Gone::kRemovalHeard}) {
    SCOPED_TRACE(static_cast<int>(gone));
    Make();
    int closingWritten = 0;
    dlg_->SetCapture([&](bool written, const uint8_t* data, size_t len) {
      if (written && len > 1 && data[1] == 0xAB) ++closingWritten;
    });
    dlg_->OnConnect();
    ASSERT_TRUE(dlg_->IsConnected());
    auto device = Device();
    if (gone == Gone::kPulledOut) device->PullOut();
    if (gone == Gone::kRemovalHeard) {
      dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kPad});
    } else {
      dlg_->Disconnect();
    }
    EXPECT_FALSE(dlg_->IsConnected());
    EXPECT_EQ(closingWritten, gone == Gone::kNo ? 1 : 0);
    EXPECT_EQ(ClosingPackets(device).size(), gone == Gone::kNo ? 1u : 0u);
  }
}

TEST_F(DriverTest, NothingFoundStaysWaiting) {
  backend_.RemoveAll();
  backend_.Add("/dev/virtual/1d79-1235-other", 0x1D79, 0x1235);
  Make();
  dlg_->OnConnect();
  EXPECT_FALSE(dlg_->IsConnected());
  EXPECT_EQ(backend_.OpenCount(), 0u);
  EXPECT_TRUE(trace_.Has("Not found"));
  EXPECT_TRUE(controls_.Visible(kIdcExit));
  EXPECT_FALSE(controls_.Visible(kIdcUpdate));
  EXPECT_FALSE(controls_.Visible(kIdcProgress));
}

// The host has closed the driver (the window's close) and let go of the controller on purpose: an
// Update that still comes (a click queued behind the close, or a listener of the closing itself)
// is no fault, and the log gets no refusal that reads like one.
TEST_F(DriverTest, AnUpdateAfterTheHostClosedLeavesNoRefusalInTheLog) {
  for (const bool fromItsOwnEvent : {false, true}) {
    SCOPED_TRACE(fromItsOwnEvent ? "closed from the driver's own event" : "closed, then clicked");
    Make();
    if (fromItsOwnEvent) {
      dlg_->SetEventSink([this](const DriverEvent& e) {
        if (e.kind != DriverEvent::Kind::State || e.state != ScreenState::Connected) return;
        dlg_->Shutdown();
        trace_.Clear();
        dlg_->OnUpdate();
      });
      dlg_->OnConnect();
    } else {
      dlg_->OnConnect();
      ASSERT_TRUE(dlg_->IsConnected());
      dlg_->OnSysClose();
      dlg_->OnClose();
      dlg_->Shutdown();
      trace_.Clear();
      dlg_->OnUpdate();
    }
    EXPECT_FALSE(dlg_->IsCommandPending());
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{});
    dlg_.reset();
  }
}

TEST_F(DriverTest, PlaceCommandRefusals) {
  Make();
  EXPECT_FALSE(dlg_->PlaceCommand(kCmdUpdateAprom));
  EXPECT_TRUE(trace_.Has("Device not found"));

  // Connected, but the handle is gone.
  dlg_->OnConnect();
  dlg_->Link()->Close();
  EXPECT_FALSE(dlg_->PlaceCommand(kCmdUpdateAprom));
  EXPECT_TRUE(trace_.Has("Invalid device!"));
  EXPECT_FALSE(dlg_->IsCommandPending());

  dlg_->Disconnect();
  dlg_->OnConnect();
  ASSERT_TRUE(dlg_->PlaceCommand(kCmdUpdateAprom));
  EXPECT_FALSE(dlg_->PlaceCommand(kCmdUpdateAprom));
  EXPECT_TRUE(trace_.Has("Data in sending,try later!"));
}

TEST_F(DriverTest, SuccessfulUpdateRunsTheStepsInOrderAndEndsInSucceeded) {
  Make();
  dlg_->OnConnect();
  dlg_->OnUpdate();
  EXPECT_TRUE(dlg_->IsCommandPending());
  EXPECT_TRUE(dlg_->IsUpdateRunning());

  dlg_->WorkerPass();
  ASSERT_EQ(log_->calls, (std::vector<std::string>{"check", "program"}));
  EXPECT_EQ(log_->families, (std::vector<uint8_t>{1}));
  EXPECT_EQ(log_->blockCounts, (std::vector<size_t>{2}));
  // The log marks where the update's lines begin and end, and how it ended.
  const int commanded = trace_.IndexOf("To do CMD_UPDATE_APROM");
  const int started = trace_.IndexOf("---- Update started: " + std::string(kPad));
  const int ended = trace_.IndexOf("---- Update ended: PASS");
  EXPECT_GE(commanded, 0);
  EXPECT_LT(commanded, started);
  EXPECT_LT(started, ended);
  EXPECT_LT(ended, trace_.IndexOf("Send success"));

  EXPECT_FALSE(dlg_->IsCommandPending());
  EXPECT_FALSE(dlg_->IsUpdateRunning());
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), kBmpSucceeded);
  EXPECT_TRUE(controls_.Visible(kIdcStatusText));
  EXPECT_EQ(controls_.Get(kIdcStatusText).text, kStatusSucceededText);
  EXPECT_FALSE(controls_.Visible(kIdcUpdate));
  EXPECT_FALSE(controls_.Visible(kIdcExit));
  EXPECT_EQ(controls_.Picture(kIdcResultMark), kBmpPass);
  EXPECT_EQ(controls_.Position(kIdcProgress), 100);
  EXPECT_FALSE(dlg_->IsFailureHeld());
  EXPECT_EQ(controls_.Calls().back(), "cursor");
}

struct FailureCase {
  const char* name;
  bool headerOk;
  bool chipOk;
  int programResult;
  std::vector<std::string> steps;
  const char* reason;  // in the trace line that says why
  FailureCategory category;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DriverFailureTest : public DriverTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DriverFailureTest, FailureLatchesAndHoldsTheCommandUntilUnplugged) {
  const FailureCase& c = GetParam();
  if (!c.headerOk) image_ = SmallImage(false);
  Make(c.chipOk, c.programResult);
  dlg_->OnConnect();
  dlg_->OnUpdate();
  dlg_->WorkerPass();
  EXPECT_EQ(log_->calls, c.steps);

  // Failed: the unplug picture where trying again can help (not for a chip or an image no retry
  // mends), beep, Fail mark; the status line says what to do and carries the reason; Update goes;
  // the command is placed again and held.
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), RetryHelps(c.category) ? kBmpUnplug : kBmpConnected);
  EXPECT_EQ(controls_.Beeps(), 1);
  EXPECT_TRUE(controls_.Visible(kIdcResultMark));
  EXPECT_EQ(controls_.Picture(kIdcResultMark), kBmpFail);
  EXPECT_TRUE(controls_.Visible(kIdcStatusText));
  EXPECT_EQ(controls_.Get(kIdcStatusText).text, FailedStatusLine(c.category));
  const std::string description = controls_.Get(kIdcStatusText).description;
  EXPECT_EQ(description.rfind("Update failed: ", 0), 0u) << description;
  EXPECT_NE(description.find(c.reason), std::string::npos) << description;
  EXPECT_FALSE(controls_.Visible(kIdcUpdate));
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent})
    EXPECT_FALSE(controls_.Visible(id)) << id;
  EXPECT_EQ(controls_.Position(kIdcProgress), 0);
  EXPECT_TRUE(trace_.Has("Send fail:progress=0%"));
  bool explained = false;
  for (auto& line : trace_.Lines())
    if (line.rfind("Update failed: ", 0) == 0 && line.find(c.reason) != std::string::npos) explained = true;
  EXPECT_TRUE(explained) << c.reason;
  // The log marks the update's end with the same category the line names.
  EXPECT_TRUE(trace_.Has(std::string("---- Update ended: FAIL, ") + WordsOf(c.category).what + " (" +
                         WordsOf(c.category).name + ")"));
  EXPECT_TRUE(trace_.Has("\r\n \r\nNext CMD..."));
  EXPECT_TRUE(dlg_->IsFailureHeld());
  EXPECT_TRUE(dlg_->IsCommandPending());
  EXPECT_FALSE(dlg_->IsUpdateRunning());

  // Held: further passes run nothing, and a keyboard Update is refused.
  size_t calls = log_->Count();
  dlg_->WorkerPass();
  dlg_->WorkerPass();
  EXPECT_EQ(log_->Count(), calls);
  controls_.ClearCalls();
  dlg_->OnUpdate();
  EXPECT_TRUE(trace_.Has("Data in sending,try later!"));
  EXPECT_TRUE(controls_.Calls().empty());  // the refused press leaves the screen as it was

  // Unplug: back to Waiting, the latch clears on the next idle pass, and after a replug Update
  // runs again.
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, "/DEV/VIRTUAL/1D79-1234-PAD0"});
  EXPECT_TRUE(trace_.Has("Plug out"));
  EXPECT_FALSE(dlg_->IsCommandPending());
  EXPECT_TRUE(controls_.Visible(kIdcExit));
  dlg_->WorkerPass();
  EXPECT_FALSE(dlg_->IsFailureHeld());
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), kBmpWaiting);
  EXPECT_FALSE(controls_.Visible(kIdcResultMark));
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Arrival, kPad});
  ASSERT_TRUE(dlg_->IsConnected());
  // The next attempt says "UPDATING" again, without the last one's reason.
  controls_.ClearCalls();
  dlg_->OnUpdate();
  dlg_->WorkerPass();
  auto again = controls_.Calls();
  auto updating = std::find(again.begin(), again.end(), "text 1125 " + std::string(kStatusText));
  auto cleared = std::find(again.begin(), again.end(), "description 1125 ");
  auto shown = std::find(again.begin(), again.end(), "show 1125 1");
  EXPECT_TRUE(updating < shown && cleared < shown && shown != again.end());
  auto lines = trace_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "To do CMD_UPDATE_APROM"), 2);
  EXPECT_EQ(log_->calls.size(), 2 * c.steps.size());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DriverFailureTest,
    ::testing::Values(FailureCase{"HeaderIncomplete", false, true, 0, {}, "no value for $USER_DATA_SIZE",
                                  FailureCategory::kBadImage},
                      FailureCase{"ChipRejected", true, false, 0, {"check"}, "chip rejected",
                                  FailureCategory::kWrongChip},
                      FailureCase{"ProgrammingFailed", true, true, -2, {"check", "program"}, "programming failed",
                                  FailureCategory::kLinkFailed}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return i.param.name; });

TEST_F(DriverTest, NoticesMatchOnlyTheController) {
  Make();
  dlg_->OnConnect();
  auto device = Device();
  // A removal of another device and an arrival of a foreign one change nothing.
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, "/dev/virtual/1d79-1234-pad1"});
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, std::string(kPad) + "x"});
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Arrival, "/dev/virtual/1d79-1235-pad1"});
  EXPECT_TRUE(dlg_->IsConnected());
  EXPECT_FALSE(device->IsShut());
  EXPECT_TRUE(dlg_->IsControllerPresent());
  // A second arrival of the controller while connected disconnects (the toggle).
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Arrival, "/dev/virtual/1d79-1234-pad0"});
  EXPECT_FALSE(dlg_->IsConnected());
  EXPECT_TRUE(device->IsShut());
  EXPECT_EQ(ClosingPackets(device).size(), 1u);
  // The removal notice of the stored path still clears the presence flag after a disconnect.
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kPad});
  EXPECT_FALSE(dlg_->IsControllerPresent());
}

TEST_F(DriverTest, EveryPlacedCommandEndsExactlyOnce) {
  // The controller goes away between Update and the worker taking the command: the command,
  // bound to the link that was let go of, ends at its start without a word to the chip, and the
  // window waits for the controller meanwhile.
  Make();
  std::vector<UpdateOutcome> outcomes;
  dlg_->SetEventSink([&](const DriverEvent& e) {
    if (e.kind == DriverEvent::Kind::Ended) outcomes.push_back(e.outcome);
  });
  dlg_->OnConnect();
  dlg_->OnUpdate();
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kPad});
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(dlg_->State(), ConnectionState::kEnding);
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), kBmpWaiting);
  dlg_->WorkerPass();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].success);
  EXPECT_EQ(outcomes[0].reason, "the controller was disconnected before the update started");
  EXPECT_TRUE(trace_.Has("Update failed: the controller was disconnected before the update started"));
  EXPECT_TRUE(log_->calls.empty());  // nothing of it reached the chip
  EXPECT_EQ(dlg_->State(), ConnectionState::kWaiting);

  // A worker that no longer runs commands: Update ends at once, as a failure.
  Make();
  outcomes.clear();
  dlg_->SetEventSink([&](const DriverEvent& e) {
    if (e.kind == DriverEvent::Kind::Ended) outcomes.push_back(e.outcome);
  });
  dlg_->OnConnect();
  dlg_->OnExit();
  dlg_->OnUpdate();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].success);
  EXPECT_TRUE(log_->calls.empty());

  // A command that failed and is held: the unplug that releases it ends nothing a second time.
  Make(true, -2);
  outcomes.clear();
  dlg_->SetEventSink([&](const DriverEvent& e) {
    if (e.kind == DriverEvent::Kind::Ended) outcomes.push_back(e.outcome);
  });
  dlg_->OnConnect();
  dlg_->OnUpdate();
  dlg_->WorkerPass();
  ASSERT_EQ(outcomes.size(), 1u);
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kPad});
  dlg_->WorkerPass();
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(DriverTest, AnArrivalDuringAnUpdateIsIgnored) {
  Make();
  dlg_->OnConnect();
  auto device = Device();
  dlg_->OnUpdate();
  ASSERT_TRUE(dlg_->IsUpdateRunning());
  const size_t opens = backend_.OpenCount();
  backend_.Add("/dev/virtual/1d79-1234-pad1");
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Arrival, "/dev/virtual/1d79-1234-pad1"});
  EXPECT_TRUE(trace_.Has("Another controller arrived during the update; ignored: /dev/virtual/1d79-1234-pad1"));
  EXPECT_TRUE(dlg_->IsConnected());
  EXPECT_TRUE(dlg_->IsUpdateRunning());
  EXPECT_FALSE(device->IsShut());
  EXPECT_TRUE(ClosingPackets(device).empty());
  EXPECT_EQ(backend_.OpenCount(), opens);
  dlg_->WorkerPass();
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"check", "program"}));
  EXPECT_EQ(controls_.Picture(kIdcResultMark), kBmpPass);
}

TEST_F(DriverTest, TheProgressFiguresBecomeTheBarAndDigitPictures) {
  Make();
  FakeSteps::Script script;
  script.percents = {7, 10, 42, 95};
  script.complete = true;
  dlg_->SetUpdateSteps(FakeSteps::Factory(log_, script));
  dlg_->OnConnect();
  dlg_->OnUpdate();
  const size_t from = controls_.Calls().size();
  dlg_->WorkerPass();
  std::vector<std::string> digits;
  const auto& calls = controls_.Calls();
  for (size_t i = from; i < calls.size(); ++i) {
    for (const char* id : {" 1008 ", " 1116 ", " 1117 ", " 1118 ", " 1119 ", " 1120 "})
      if (calls[i].find(id) != std::string::npos && calls[i].rfind("show", 0) != 0 &&
          calls[i].rfind("enable", 0) != 0)
        digits.push_back(calls[i]);
    if (calls[i] == "show 1116 1" || calls[i] == "show 1117 1" || calls[i] == "show 1118 1" ||
        calls[i] == "show 1119 1" || calls[i] == "show 1120 1")
      digits.push_back(calls[i]);
  }
  // The units and the sign appear with the first figure, the tens at 10; 95 is 9 and 5; the end
  // shows all four pictures as 100 % and the PASS mark.
  const std::vector<std::string> expected = {
      "progress 1008 7",   "show 1118 1",        "show 1119 1",        "picture 1119 192",
      "picture 1118 200",  "progress 1008 10",   "picture 1118 193",   "show 1117 1",
      "picture 1117 194",  "progress 1008 42",   "picture 1118 195",   "picture 1117 197",
      "progress 1008 95",  "picture 1118 198",   "picture 1117 202",   "progress 1008 100",
      "picture 1120 204",  "show 1120 1",        "show 1116 1",        "show 1117 1",
      "show 1118 1",       "show 1119 1",        "picture 1116 194",   "picture 1117 193",
      "picture 1118 193",  "picture 1119 192"};
  // What EndCommand shows after that (the succeeded picture, the bar at 100) is not part of this.
  ASSERT_GE(digits.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(digits.begin(), digits.begin() + expected.size()), expected);
}

TEST_F(DriverTest, ClosingPacketNumbersRestartAfterEachCommandAndDisconnect) {
  Make();
  dlg_->OnConnect();
  dlg_->OnUpdate();
  dlg_->WorkerPass();
  auto first = Device();
  dlg_->Disconnect();
  dlg_->OnConnect();
  auto second = Device();
  dlg_->Disconnect();
  for (auto& d : {first, second}) {
    auto packets = ClosingPackets(d);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][5], 1);
  }
  // A Disconnect with the window no longer connected sends no second closing packet.
  dlg_->Disconnect();
  EXPECT_EQ(ClosingPackets(second).size(), 1u);
}

// A build that carries test data instead of firmware writes it into emulated controllers only;
// reading stays possible, and --allow-test-firmware lets it through on purpose.
TEST_F(DriverTest, TestFirmwareReachesARealControllerOnlyWhenAllowed) {
  struct Case {
    bool real, testData, allowed, refused;
  } cases[] = {
      {false, true, false, false}, {true, true, false, true}, {true, true, true, false}, {true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "real " << c.real << ", test data " << c.testData << ", allowed " << c.allowed);
    backend_.realControllers = c.real;
    log_->calls.clear();
    trace_.Clear();
    Make();
    dlg_->SetImage(&image_, &kChecks, c.testData);
    dlg_->SetTestFirmwareAllowed(c.allowed);
    dlg_->OnConnect();
    ASSERT_TRUE(dlg_->IsConnected());
    EXPECT_EQ(c.refused, !dlg_->WriteRefusal().empty());
    // A refused controller is not offered Update, and the status line says why before anyone
    // presses anything; a test build says what it carries even where it may write.
    EXPECT_EQ(!c.refused, controls_.Visible(kIdcUpdate));
    EXPECT_EQ(c.refused, controls_.Visible(kIdcExit));
    EXPECT_EQ(c.testData, controls_.Visible(kIdcStatusText));
    if (c.testData) {
      EXPECT_EQ(c.refused ? kTestFirmwareRefusedText : kTestBuildNotice, controls_.Get(kIdcStatusText).text);
    }
    if (c.refused) {
      EXPECT_NE(controls_.Get(kIdcStatusText).description.find("--allow-test-firmware"), std::string::npos);
    }
    // Enter or a host pressing Update anyway: nothing is placed, the chip steps never run.
    dlg_->OnUpdate();
    EXPECT_EQ(!c.refused, dlg_->IsCommandPending());
    dlg_->WorkerPass();
    EXPECT_EQ(c.refused ? 0u : 2u, log_->Count());
    EXPECT_EQ(c.refused, trace_.Has("Update refused: " + TestFirmwareRefusalText()));
    dlg_->Disconnect();
    dlg_.reset();
  }
}

// ---- with the worker thread running

// The test thread plays the user-interface thread: it runs the driver's queue.
class DriverThreadTest : public DriverTest {
 protected:
  RealClock real_;
  TaskQueue queue_;
  std::vector<UpdateOutcome> outcomes_;

  void MakeLive(std::string project, bool blockInProgramming) {
    backend_.RemoveAll();
    backend_.Add(kPad);
    dlg_ = std::make_unique<CVeltISPDlg>(controls_, backend_, real_, project);
    dlg_->SetImage(&image_, &kChecks);
    dlg_->SetUpdateSteps(FakeSteps::Factory(log_, true, 0, blockInProgramming));
    dlg_->SetUiPoster(queue_.Poster());
    dlg_->SetEventSink([this](const DriverEvent& e) {
      if (e.kind == DriverEvent::Kind::Ended) outcomes_.push_back(e.outcome);
    });
    dlg_->OnInitDialog(1082, 653);
  }
  UpdateOutcome AwaitOutcome() {
    EXPECT_TRUE(veltisp::testing::RunQueueUntil(queue_, [&] { return !outcomes_.empty(); }, std::chrono::seconds(20)));
    return outcomes_.empty() ? UpdateOutcome{} : outcomes_.front();
  }
};

TEST_F(DriverThreadTest, FirstShowingWaitsThenConnectsAndTracesThePath) {
  struct Case {
    const char* project;
    bool message;
  } cases[] = {{"", false}, {"job.isp", false}, {"JOB.ISP", false}, {"notes.txt", true}, {"project", true}};
  for (const auto& c : cases) {
    trace_.Clear();
    RecordingControls controls;
    CVeltISPDlg dlg(controls, backend_, real_, c.project);
    dlg.SetImage(&image_, &kChecks);
    dlg.SetUpdateSteps(FakeSteps::Factory(log_, true, 0));
    dlg.SetUiPoster([](std::function<void()> f) { f(); });
    dlg.OnInitDialog(1082, 653);
    dlg.OnShowWindow();
    EXPECT_TRUE(trace_.Has(std::string("PATH:") + c.project)) << c.project;
    bool boxed = false;
    for (auto& b : controls.MessageBoxes())
      if (b == "Error: Not an ISP project file") boxed = true;
    EXPECT_EQ(boxed, c.message) << c.project;
    // The waiting picture comes first, then the connect attempt finds the controller.
    auto calls = controls.Calls();
    auto waiting = std::find(calls.begin(), calls.end(), "picture 1107 179");
    auto connected = std::find(calls.begin(), calls.end(), "picture 1107 178");
    EXPECT_TRUE(waiting < connected) << c.project;
    EXPECT_TRUE(trace_.IndexOf(std::string("PATH:") + c.project) < trace_.IndexOf("Searching USB..."));
    EXPECT_EQ(controls.Get(kIdcProgress).high, 100);
    EXPECT_TRUE(dlg.IsConnected());
  }
}

TEST_F(DriverThreadTest, WithoutAControllerTheWindowWaitsWithExitOnly) {
  backend_.RemoveAll();
  RecordingControls controls;
  CVeltISPDlg dlg(controls, backend_, real_);
  dlg.SetUiPoster([](std::function<void()> f) { f(); });
  dlg.OnInitDialog(1082, 653);
  dlg.OnShowWindow();
  EXPECT_EQ(controls.Picture(kIdcStatusPicture), kBmpWaiting);
  EXPECT_TRUE(controls.Visible(kIdcExit));
  for (int id : {kIdcUpdate, kIdcProgress, kIdcResultMark, kIdcDigitUnits, kIdcPercent})
    EXPECT_FALSE(controls.Visible(id)) << id;
  // The status line carries a test build's notice, and nothing in a product build.
  EXPECT_EQ(firmware::EmbeddedImageIsPlaceholder(), controls.Visible(kIdcStatusText));
  if (firmware::EmbeddedImageIsPlaceholder()) {
    EXPECT_EQ(kTestBuildNotice, controls.Get(kIdcStatusText).text);
  }
  EXPECT_TRUE(trace_.Has("PATH:"));
  EXPECT_TRUE(controls.MessageBoxes().empty());
}

TEST_F(DriverThreadTest, UnplugDuringAnUpdateFailsItAndLeavesTheWorkerIdle) {
  MakeLive("", true);
  dlg_->OnShowWindow();
  ASSERT_TRUE(dlg_->IsConnected());
  auto device = Device();
  dlg_->OnUpdate();
  device->AwaitReader();  // the update is in the middle of an exchange
  dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kPad});
  UpdateOutcome o = AwaitOutcome();
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.code, -3);
  // The re-queue is refused: the handle is closed, or the window no longer connected, depending
  // on how far Disconnect has got when the worker gets there. The worker goes idle.
  EXPECT_TRUE(trace_.Has("Device not found") || trace_.Has("Invalid device!"));
  EXPECT_FALSE(dlg_->IsCommandPending());
  EXPECT_TRUE(controls_.Visible(kIdcExit));
  // Whichever comes first, the failure or the disconnect, the window ends up waiting: the
  // instructions, no Fail or unplug request for a controller already gone, and the line saying
  // that the controller needs the update again.
  EXPECT_EQ(controls_.Picture(kIdcStatusPicture), kBmpWaiting);
  for (int id : {kIdcResultMark, kIdcUpdate})
    EXPECT_FALSE(controls_.Visible(id)) << id;
  EXPECT_TRUE(controls_.Visible(kIdcStatusText));
  EXPECT_EQ(UnfinishedStatusLine(CategoryOf(o)), controls_.Get(kIdcStatusText).text);
}

TEST_F(DriverThreadTest, SystemCloseSendsTheClosingPacketAndShutdownEndsAWaitingWorker) {
  MakeLive("", true);
  dlg_->OnShowWindow();
  auto device = Device();
  dlg_->OnUpdate();
  device->AwaitReader();
  // Alt+F4: disconnect first (closing packet), then the close itself stops the worker.
  dlg_->OnSysClose();
  dlg_->OnClose();
  EXPECT_FALSE(dlg_->IsWorkerRunning());
  dlg_->Shutdown();  // joins: would hang here if the worker could not leave its wait
  EXPECT_EQ(ClosingPackets(device).size(), 1u);
}

TEST_F(DriverThreadTest, ExitStopsTheWorkerWithoutAClosingPacket) {
  MakeLive("", true);
  dlg_->OnShowWindow();
  auto device = Device();
  dlg_->OnUpdate();
  device->AwaitReader();
  dlg_->OnExit();
  dlg_->Shutdown();
  EXPECT_TRUE(device->IsShut());
  EXPECT_TRUE(ClosingPackets(device).empty());
}

}  // namespace
}  // namespace veltisp::app
