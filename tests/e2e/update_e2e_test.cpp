// The whole update, in one process and one thread: the driver, the report transport, the chip
// protocol and the LOD passes against the emulated controller. Time is a ManualClock, so
// 20-second time-outs cost nothing and every run is the same.
//
// The emulator's model stands behind a small in-memory HID device; the socket and kernel paths
// to it are covered by the command-line and virtual-machine tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>

#include "tests/support/recording_controls.h"
#include "app/failure_category.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "btflash/lod.h"
#include "emu/controller_model.h"
#include "firmware/embedded_image.h"
#include "tests/app/fakes.h"
#include "tests/e2e/model_link.h"
#include "tests/support/queue_until.h"

namespace veltisp {
namespace {

using app::CVeltISPDlg;
using app::RecordingControls;
using testing::kPath;
using testing::MakeTestImage;
using testing::ModelBackend;

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void Start(emu::ControllerConfig config, const btflash::LodLines* image = nullptr,
             const std::vector<uint32_t>* checks = nullptr) {
    model_ = std::make_unique<emu::ControllerModel>(config);
    backend_ = std::make_unique<ModelBackend>(*model_, clock_);
    dlg_ = std::make_unique<CVeltISPDlg>(controls_, *backend_, clock_);
    if (image) dlg_->SetImage(image, checks);
    dlg_->SetEventSink([this](const app::DriverEvent& e) {
      if (e.kind == app::DriverEvent::Kind::Ended) outcomes_.push_back(e.outcome);
      if (e.kind == app::DriverEvent::Kind::Waiting) waits_.push_back(e.waitLeftMs);
    });
    dlg_->OnInitDialog(1082, 653);
    dlg_->OnConnect();
    ASSERT_TRUE(dlg_->IsConnected());
  }
  // Presses Update and runs the worker's passes until the command has ended.
  app::UpdateOutcome RunUpdate() {
    size_t before = outcomes_.size();
    uint64_t start = clock_.Elapsed();
    dlg_->OnUpdate();
    while (outcomes_.size() == before) dlg_->WorkerPass();
    lastDuration_ = clock_.Elapsed() - start;
    return outcomes_.back();
  }
  void Replug() {
    dlg_->OnDeviceChange({link::DeviceNotice::Kind::Removal, kPath});
    dlg_->WorkerPass();  // the idle pass that clears the latch
    dlg_->OnDeviceChange({link::DeviceNotice::Kind::Arrival, kPath});
    ASSERT_TRUE(dlg_->IsConnected());
  }
  void ExpectFlashHolds(const btflash::LodLines& image) {
    ASSERT_FALSE(testing::ExpectedFlash(image).empty());
    EXPECT_EQ(testing::BytesDifferingFromImage(model_->Flash(), image), 0u)
        << "bytes that differ from the image";
  }

  RecordingControls controls_;
  std::vector<uint32_t> waits_;  // the Waiting events' waitLeftMs
  ManualClock clock_;
  std::unique_ptr<emu::ControllerModel> model_;
  std::unique_ptr<ModelBackend> backend_;
  std::unique_ptr<CVeltISPDlg> dlg_;
  std::vector<app::UpdateOutcome> outcomes_;
  uint64_t lastDuration_ = 0;
};

TEST_F(UpdateEndToEnd, TheBuiltInImageLandsInFlashByteForByte) {
  Start({});
  app::UpdateOutcome o = RunUpdate();
  ASSERT_TRUE(o.success) << o.reason;
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.chipId, 0x58560000u);
  ExpectFlashHolds(firmware::EmbeddedLodImage());

  const emu::ControllerStats& s = model_->Stats();
  EXPECT_EQ(s.block_starts, 32u);
  EXPECT_EQ(s.programs, 64u);
  EXPECT_EQ(s.block_ends, 32u);
  EXPECT_EQ(s.image_ends, 1u);
  EXPECT_EQ(s.check_values, firmware::EmbeddedBlockChecks());
  EXPECT_EQ(s.checks_passed, 32u);
  EXPECT_EQ(s.checks_failed, 0u);
  EXPECT_EQ(s.frames_rejected, 0u);
  EXPECT_TRUE(s.update_complete);
  EXPECT_EQ(s.write_frames_by_channel.at(0x20), 2u);
  EXPECT_EQ(s.write_frames_by_channel.at(0x28), 60u);
  EXPECT_EQ(s.write_frames_by_channel.at(0x2F), 2u);

  // Succeeded, as the user sees it.
  EXPECT_EQ(controls_.Picture(app::kIdcStatusPicture), app::kBmpSucceeded);
  EXPECT_EQ(controls_.Picture(app::kIdcResultMark), app::kBmpPass);
  EXPECT_EQ(controls_.Position(app::kIdcProgress), 100);
  EXPECT_EQ(controls_.Picture(app::kIdcDigitHundreds), app::kBmpDigit0 + 1);
  EXPECT_EQ(controls_.Picture(app::kIdcDigitTens), app::kBmpDigit0);
  EXPECT_EQ(controls_.Picture(app::kIdcDigitUnits), app::kBmpDigit0);
  // The bar only ever grew, and stayed within 1..95 until the end.
  int last = 0;
  for (auto& call : controls_.Calls()) {
    if (call.rfind("progress 1008 ", 0) != 0) continue;
    int p = std::stoi(call.substr(14));
    if (p == 0 || p == 100) continue;
    EXPECT_GE(p, last);
    EXPECT_LE(p, 95);
    last = p;
  }
  EXPECT_EQ(last, 95);

  dlg_->Disconnect();
  EXPECT_EQ(model_->Stats().closing_packets, 1u);
  EXPECT_EQ(model_->Stats().closing_packet_number, 1u);
}

struct Layout {
  const char* name;
  std::vector<int> blockWords;  // words per block, blocks 0x4000 apart
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class LayoutEndToEnd : public UpdateEndToEnd, public ::testing::WithParamInterface<Layout> {};

TEST_P(LayoutEndToEnd, SmallImagesLandInFlash) {
  testing::TestImage image = MakeTestImage(GetParam().blockWords);
  Start({}, &image.lines, &image.checks);
  app::UpdateOutcome o = RunUpdate();
  ASSERT_TRUE(o.success) << o.reason;
  ExpectFlashHolds(image.lines);
  EXPECT_TRUE(model_->Stats().update_complete);
  EXPECT_EQ(model_->Stats().checks_failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutEndToEnd,
                         ::testing::Values(Layout{"OneBlock", {4096}}, Layout{"OneSmallBlock", {5}},
                                           Layout{"EmptyBlocksBetween", {100, 0, 0, 2048}},
                                           Layout{"EmptyFirstBlock", {0, 2048}},
                                           Layout{"BlockOfAChunkAndAWord", {4097, 3000}},
                                           Layout{"ThreeChunksThenOne", {6144, 1}}),
                         [](const ::testing::TestParamInfo<Layout>& i) { return i.param.name; });

struct Fault {
  const char* name;
  emu::ControllerConfig config;
  bool retrySucceeds;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

emu::ControllerConfig WithFault(void (*set)(emu::ControllerConfig&)) {
  emu::ControllerConfig c;
  set(c);
  return c;
}

class FaultEndToEnd : public UpdateEndToEnd, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultEndToEnd, AFaultFailsTheUpdateWithAReasonAndTheNextAttemptWorks) {
  Start(GetParam().config);
  app::UpdateOutcome o = RunUpdate();
  EXPECT_FALSE(o.success);
  EXPECT_FALSE(o.reason.empty());
  // Failed, as the user sees it: the unplug picture where trying again can help, and the Fail mark.
  EXPECT_EQ(controls_.Picture(app::kIdcStatusPicture),
            app::RetryHelps(app::CategoryOf(o)) ? app::kBmpUnplug : app::kBmpConnected);
  EXPECT_TRUE(controls_.Visible(app::kIdcResultMark));
  EXPECT_EQ(controls_.Picture(app::kIdcResultMark), app::kBmpFail);
  EXPECT_EQ(controls_.Beeps(), 1);
  // The line names the category the command line prints for the same outcome.
  EXPECT_EQ(controls_.Get(app::kIdcStatusText).text, app::FailedStatusLine(app::CategoryOf(o)));
  // A wait that gives up said long before, on the status line and to the host, that the tool was
  // waiting for the controller.
  if (o.status.kind() == ErrorKind::kTimedOut) {
    EXPECT_FALSE(waits_.empty());
    const std::string waiting = "text 1125 Waiting for the controller to answer - at most ";
    const std::vector<std::string> calls = controls_.Calls();
    // It counted down, a second at a time, to the last second.
    std::vector<int> seconds;
    for (const std::string& c : calls)
      if (c.rfind(waiting, 0) == 0) seconds.push_back(std::stoi(c.substr(waiting.size())));
    ASSERT_FALSE(seconds.empty());
    for (size_t i = 1; i < seconds.size(); ++i) EXPECT_EQ(seconds[i - 1] - 1, seconds[i]);
    EXPECT_EQ(1, seconds.back());
  }
  // No wait longer than one read time-out plus the pacing sleeps around it.
  EXPECT_LT(lastDuration_, 20000u + 500u * 100u + 2000u);
  if (!GetParam().retrySucceeds) return;
  Replug();
  o = RunUpdate();
  ASSERT_TRUE(o.success) << o.reason;
  ExpectFlashHolds(firmware::EmbeddedLodImage());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultEndToEnd,
    ::testing::Values(
        Fault{"DropFirstOutputReport", WithFault([](auto& c) { c.faults.drop_output = 1; }), true},
        Fault{"DropADataReport", WithFault([](auto& c) { c.faults.drop_output = 300; }), true},
        Fault{"CorruptTheIdentificationAnswer", WithFault([](auto& c) { c.faults.corrupt_input = 1; }), true},
        Fault{"CorruptAnEvent", WithFault([](auto& c) { c.faults.corrupt_input = 7; }), true},
        Fault{"SilentMidImage", WithFault([](auto& c) { c.faults.silent_after = 2000; }), true},
        Fault{"UnpluggedMidBlock", WithFault([](auto& c) { c.faults.unplug_after = 1500; }), true},
        Fault{"WrongChip", WithFault([](auto& c) { c.chip_id = 0x88080000; }), false},
        Fault{"EveryCheckFails", WithFault([](auto& c) { c.faults.bad_check = true; }), false}),
    [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

TEST_F(UpdateEndToEnd, AWrongChipIsRejectedBeforeAnythingIsWritten) {
  emu::ControllerConfig c;
  c.chip_id = 0x88070000;
  Start(c);
  app::UpdateOutcome o = RunUpdate();
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.chipId, 0x88070000u);
  EXPECT_FALSE(o.code.has_value());
  EXPECT_EQ(model_->Stats().byte_writes, 0u);
  EXPECT_NE(o.reason.find("0x88070000"), std::string::npos) << o.reason;
}

// Two drivers in one process, each with its own controller, worker thread and clock: one fails
// and holds its command while the other writes its image; neither sees the other's state.
TEST(TwoDrivers, EachKeepsItsOwnStateWhileBothUpdate) {
  struct Side {
    explicit Side(emu::ControllerConfig config)
        : model(config), backend(model, clock), dlg(controls, backend, clock) {
      dlg.SetUiPoster(queue.Poster());
      dlg.SetEventSink([this](const app::DriverEvent& e) {
        if (e.kind == app::DriverEvent::Kind::Ended) outcome = e.outcome;
      });
      dlg.OnInitDialog(1082, 653);
      dlg.OnConnect();
    }
    // The test's thread is each driver's user-interface thread in turn.
    app::UpdateOutcome Await() {
      EXPECT_TRUE(testing::RunQueueUntil(queue, [&] { return outcome.has_value(); }, std::chrono::seconds(60)));
      return outcome.value_or(app::UpdateOutcome{});
    }
    ManualClock clock;
    app::RecordingControls controls;
    emu::ControllerModel model;
    ModelBackend backend;
    app::TaskQueue queue;
    CVeltISPDlg dlg;
    std::optional<app::UpdateOutcome> outcome;
  };
  emu::ControllerConfig failing;
  failing.faults.bad_check = true;
  Side a(failing), b({});
  ASSERT_TRUE(a.dlg.IsConnected() && b.dlg.IsConnected());
  a.dlg.StartWorker();
  b.dlg.StartWorker();
  a.dlg.OnUpdate();
  b.dlg.OnUpdate();
  const app::UpdateOutcome ra = a.Await(), rb = b.Await();
  EXPECT_FALSE(ra.success);
  ASSERT_TRUE(rb.success) << rb.reason;
  EXPECT_EQ(testing::BytesDifferingFromImage(b.model.Flash(), firmware::EmbeddedLodImage()), 0u);
  EXPECT_TRUE(a.dlg.IsFailureHeld());
  EXPECT_FALSE(b.dlg.IsFailureHeld());
  EXPECT_EQ(a.controls.Picture(app::kIdcResultMark), app::kBmpFail);
  EXPECT_EQ(b.controls.Picture(app::kIdcResultMark), app::kBmpPass);

  // Unplugging one controller touches only its own driver.
  a.dlg.OnDeviceChange({link::DeviceNotice::Kind::Removal, kPath});
  EXPECT_FALSE(a.dlg.IsControllerPresent());
  EXPECT_TRUE(b.dlg.IsControllerPresent());
  EXPECT_TRUE(b.dlg.IsConnected());
  a.dlg.OnExit();
  a.dlg.Shutdown();
  EXPECT_FALSE(a.dlg.IsWorkerRunning());
  EXPECT_TRUE(b.dlg.IsWorkerRunning());
  b.dlg.Shutdown();
}

}  // namespace
}  // namespace veltisp
