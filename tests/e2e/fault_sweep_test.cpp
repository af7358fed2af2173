// Every fault the emulator can inject, at every report that matters, against the whole driver in
// one thread on the manual clock.
//
// Output faults (a lost report, a chip that goes silent, a controller pulled out) are placed at
// every report that carries a command record, a code word or a word read, at the first and last
// report of every data frame, and at the first and last report of the update; a corrupted input
// report at every input report. For each: the update fails, or it ends in PASS with the flash
// equal to the image at every address; no attempt waits past the read time-out; and the attempt
// after it (unplug, plug in, Update) writes the whole image.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/recording_controls.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "emu/controller_model.h"
#include "link/transport.h"
#include "tests/app/fakes.h"
#include "tests/e2e/model_link.h"

namespace veltisp {
namespace {

using testing::kPath;

// Two blocks of two chunks and a short last block: block starts after the first, block ends with
// and without a chunk before them, and the last block's channel.
const testing::TestImage& SweepImage() {
  static const testing::TestImage image = testing::MakeTestImage({4096, 4096, 300});
  return image;
}

// One controller and the driver on it; Attempt() presses Update and runs the worker until the
// command has ended.
class Rig {
 public:
  explicit Rig(emu::ControllerConfig config)
      : model_(config), backend_(model_, clock_), dlg_(controls_, backend_, clock_) {
    dlg_.SetImage(&SweepImage().lines, &SweepImage().checks);
    dlg_.SetEventSink([this](const app::DriverEvent& e) {
      if (e.kind == app::DriverEvent::Kind::Ended) outcomes_.push_back(e.outcome);
    });
    dlg_.OnInitDialog(1082, 653);
    dlg_.OnConnect();
  }

  struct Attempt {
    app::UpdateOutcome outcome;
    uint64_t ms = 0;
    bool passShown = false;
    bool hundredShown = false;
  };

  Attempt Run() {
    const size_t before = outcomes_.size();
    const size_t calls = controls_.Calls().size();
    const uint64_t start = clock_.Elapsed();
    dlg_.OnUpdate();
    while (outcomes_.size() == before) dlg_.WorkerPass();
    Attempt a{outcomes_.back(), clock_.Elapsed() - start};
    const auto& all = controls_.Calls();
    for (size_t i = calls; i < all.size(); ++i) {
      if (all[i] == "picture 1120 204") a.passShown = true;
      if (all[i] == "progress 1008 100") a.hundredShown = true;
    }
    return a;
  }

  void Replug() {
    dlg_.OnDeviceChange({link::DeviceNotice::Kind::Removal, kPath});
    dlg_.WorkerPass();
    dlg_.OnDeviceChange({link::DeviceNotice::Kind::Arrival, kPath});
  }

  app::CVeltISPDlg& dlg() { return dlg_; }
  emu::ControllerModel& model() { return model_; }

 private:
  ManualClock clock_;
  app::RecordingControls controls_;
  emu::ControllerModel model_;
  testing::ModelBackend backend_;
  app::CVeltISPDlg dlg_;
  std::vector<app::UpdateOutcome> outcomes_;
};

// Where the faults go, found from a clean update's reports as the driver wrote and read them.
struct Positions {
  std::vector<uint32_t> output;  // 1-based numbers of output reports
  uint32_t inputCount = 0;
  uint64_t cleanMs = 0;
};

Positions FindPositions() {
  Positions p;
  Rig rig({});
  uint32_t n = 0;
  uint32_t total = 0;
  std::vector<bool> wanted;
  rig.dlg().Link()->SetCapture([&](bool written, const uint8_t* r, size_t) {
    if (!written) {
      ++p.inputCount;
      return;
    }
    ++n;
    const bool request = r[1] == btflash::kChannelRequest;  // records, code words, reads
    const bool frameEdge = r[2] == 0x00 || r[2] == 0xFF;    // first or last report of a frame
    if (request || frameEdge || n == 1) p.output.push_back(n);
    total = n;
  });
  const Rig::Attempt clean = rig.Run();
  EXPECT_TRUE(clean.outcome.success) << clean.outcome.reason;
  p.cleanMs = clean.ms;
  if (p.output.empty() || p.output.back() != total) p.output.push_back(total);
  return p;
}

const Positions& SweepPositions() {
  static const Positions positions = FindPositions();
  return positions;
}

struct Kind {
  const char* name;
  void (*place)(emu::FaultPlan&, uint32_t position);
  bool onInput;
};

const Kind kKinds[] = {
    {"drop-output", [](emu::FaultPlan& f, uint32_t n) { f.drop_output = n; }, false},
    {"silent-after", [](emu::FaultPlan& f, uint32_t n) { f.silent_after = n; }, false},
    {"unplug-after", [](emu::FaultPlan& f, uint32_t n) { f.unplug_after = n; }, false},
    {"corrupt-input", [](emu::FaultPlan& f, uint32_t n) { f.corrupt_input = n; }, true},
};

// The sweep in shards, so that ctest spreads it over the cores: each shard takes one kind of fault
// and every kShards-th place for it.
constexpr uint32_t kShards = 4;

struct Shard {
  size_t kind;
  uint32_t shard;
};

class FaultSweep : public ::testing::TestWithParam<Shard> {};

TEST_P(FaultSweep, NoFaultGivesAFalsePassOrAnUnboundedWaitAndTheNextAttemptWritesTheImage) {
  const Kind& kind = kKinds[GetParam().kind];
  const Positions& where = SweepPositions();
  // Requests: the identification read; 3 block starts and 5 programs, each a record, 5 words read
  // back and a code word; 3 block ends; the image end and its 5 words. Data: 5 frames, 2 edges each.
  ASSERT_EQ(where.output.size(), 1 + 8 * (1 + 5 + 1) + 3 + (1 + 5) + 5 * 2u);
  ASSERT_GT(where.inputCount, 50u);
  // A failing attempt may wait out one read time-out on top of what a clean update takes.
  const uint64_t bound = where.cleanMs + link::kReadTimeoutUpdateMs + 1000;

  std::vector<uint32_t> positions = where.output;
  if (kind.onInput) {
    positions.clear();
    for (uint32_t n = 1; n <= where.inputCount; ++n) positions.push_back(n);
  }
  size_t cases = 0, failures = 0;
  for (size_t i = GetParam().shard; i < positions.size(); i += kShards) {
    const uint32_t position = positions[i];
    SCOPED_TRACE(std::string(kind.name) + "=" + std::to_string(position));
    emu::ControllerConfig config;
    kind.place(config.faults, position);
    Rig rig(config);
    ASSERT_TRUE(rig.dlg().IsConnected());
    const Rig::Attempt first = rig.Run();
    ++cases;
    const size_t wrong = testing::BytesDifferingFromImage(rig.model().Flash(), SweepImage().lines);
    if (first.outcome.success) {
      EXPECT_EQ(wrong, 0u) << "PASS with a flash that differs from the image";
      EXPECT_TRUE(rig.model().Stats().update_complete) << "PASS without the image end";
      EXPECT_TRUE(first.passShown);
    } else {
      ++failures;
      EXPECT_FALSE(first.outcome.reason.empty());
      EXPECT_FALSE(first.passShown) << first.outcome.reason;
      EXPECT_FALSE(first.hundredShown) << first.outcome.reason;
    }
    EXPECT_LE(first.ms, bound) << first.outcome.reason;

    rig.Replug();
    ASSERT_TRUE(rig.dlg().IsConnected());
    const Rig::Attempt second = rig.Run();
    EXPECT_TRUE(second.outcome.success) << second.outcome.reason;
    EXPECT_EQ(testing::BytesDifferingFromImage(rig.model().Flash(), SweepImage().lines), 0u);
  }
  // Nearly every fault must show as a failure; the few that cannot matter (a report lost after
  // the image end was confirmed) are the only passes.
  ASSERT_GT(cases, 0u);
  EXPECT_GT(failures, cases * 4 / 5) << failures << " of " << cases;
}

std::vector<Shard> AllShards() {
  std::vector<Shard> all;
  for (size_t kind = 0; kind < std::size(kKinds); ++kind)
    for (uint32_t shard = 0; shard < kShards; ++shard) all.push_back({kind, shard});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweep, ::testing::ValuesIn(AllShards()),
                         [](const ::testing::TestParamInfo<Shard>& info) {
                           std::string name = kKinds[info.param.kind].name;
                           std::erase(name, '-');
                           return name + std::to_string(info.param.shard);
                         });

// The lost block-start record of a block after the first: before records were read back, the
// code word armed the previous block's program record still in that slot, which erased the
// block already written, and the update ended in PASS.
TEST(FaultSweepAt, ALostBlockStartRecordFailsNamingTheBlockAndRecord) {
  const Positions& where = SweepPositions();
  // The output report that carries block 1's block-start record with code 0: a write (0x83) of
  // 20 bytes (length field 26) whose words 1 and 3 are the block's flash address 0x018000 and
  // 0x10000. None of its bytes needs escaping, so they stand at fixed places in the report.
  Rig probe({});
  uint32_t n = 0, blockStartOfBlock1 = 0;
  probe.dlg().Link()->SetCapture([&](bool written, const uint8_t* r, size_t) {
    if (!written) return;
    ++n;
    const uint8_t address[4] = {0x00, 0x80, 0x01, 0x00}, length[4] = {0x00, 0x00, 0x01, 0x00};
    if (blockStartOfBlock1 == 0 && r[1] == 0x30 && r[6] == 26 && r[8] == 0x83 &&
        std::equal(address, address + 4, r + 17) && std::equal(length, length + 4, r + 25))
      blockStartOfBlock1 = n;
  });
  ASSERT_TRUE(probe.Run().outcome.success);
  ASSERT_NE(blockStartOfBlock1, 0u);
  ASSERT_LT(blockStartOfBlock1, where.output.back());

  emu::ControllerConfig config;
  config.faults.drop_output = blockStartOfBlock1;
  Rig rig(config);
  const Rig::Attempt a = rig.Run();
  ASSERT_FALSE(a.outcome.success);
  EXPECT_EQ(a.outcome.code, static_cast<int>(btflash::ProgramResult::kRecordFailed));
  EXPECT_NE(a.outcome.reason.find("block 1 at 0x8018000: block-start record in slot"),
            std::string::npos)
      << a.outcome.reason;
  EXPECT_NE(a.outcome.reason.find("reads back"), std::string::npos) << a.outcome.reason;
  // Nothing was armed after the loss: block 0 is still as written.
  EXPECT_EQ(rig.model().Stats().block_starts, 1u);
}

}  // namespace
}  // namespace veltisp
