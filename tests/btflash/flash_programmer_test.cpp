// The programming run against a chip peer: record order, slot and buffer use, events, the
// written flash contents, the percentage display and every failure result with its reason.
#include "btflash/flash_programmer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/btflash/test_peers.h"

namespace veltisp::btflash {
namespace {

using testing::ChipPeer;
using testing::RecordingDisplay;
using Steps = std::vector<std::string>;

// Each word holds its own index in the low bits, so swapped or repeated chunks show in the flash
// comparison. At 0x08010000 word 1 is 0x09010001 and word 129 is 0x09010081.
LodBlock Block(uint32_t address, int words) {
  LodBlock block;
  block.address = address;
  for (int i = 0; i < words; ++i) block.words.push_back(address + 0x01000000u * (i & 0x7F) + i);
  return block;
}

// Empty for a success; else the result's name and the reason, for a readable test failure.
std::string Failure(const ProgramOutcome& outcome) {
  // Both the result and the status must be good, so a run where the two disagree is reported as a
  // failure.
  if (outcome.ok() && outcome.status.ok()) return "";
  return std::string(ProgramResultName(static_cast<int>(outcome.result))) + ": " +
         outcome.status.message();
}

// The values start at 0xC0 so that they are easy to spot as the last word of a block-end record:
// the first is C0, the next C1.
std::vector<uint32_t> Checks(int count) {
  std::vector<uint32_t> checks;
  for (int i = 0; i < count; ++i) checks.push_back(0xC0 + static_cast<uint32_t>(i));
  return checks;
}

// 32 blocks of 4096 words, or 0x4000 bytes, lie end to end from 0x08010000 up to 0x08090000. Each
// makes two chunks of 2048 words.
std::vector<LodBlock> EmbeddedLayout() {
  std::vector<LodBlock> blocks;
  for (int b = 0; b < 32; ++b) blocks.push_back(Block(0x08010000 + 0x4000u * b, 4096));
  return blocks;
}

// One programmer with everything it talks to. The monitor keeps references to the peer and its
// clock, so both are declared before it. The second clock is the programmer's own: event time-outs
// do not move it, so it measures just the final pause.
struct Rig {
  ChipPeer peer;
  ManualClock monitorClock;
  ManualClock clock;
  HostMonitor monitor{peer, monitorClock};
  RecordingDisplay display;
  CFlashProgrammer programmer;

  ProgramOutcome Run(const std::vector<LodBlock>& blocks, const std::vector<uint32_t>& checks) {
    return programmer.ProgramFlash(monitor, display, blocks, checks, clock);
  }
};

// rfind with position 0 can match only at the start of the string, which makes it a prefix test.
size_t CountPrefix(const Steps& steps, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(steps.begin(), steps.end(), [&](const std::string& s) {
    return s.rfind(prefix, 0) == 0;
  }));
}

// What the peer's flash should hold after programming `blocks`: one entry per chunk.
std::map<uint32_t, std::vector<uint8_t>> ExpectedFlash(const std::vector<LodBlock>& blocks) {
  std::map<uint32_t, std::vector<uint8_t>> flash;
  for (const LodBlock& block : blocks) {
    // A chunk is at most 0x800 words, or 8192 bytes. A block of 4097 words gives entries of 8192,
    // 8192 and 4 bytes; an empty block gives none.
    for (size_t from = 0; from < block.words.size(); from += 0x800) {
      // The key drops the address's top byte, as the records do: the second chunk of a block at
      // 0x08010000 is found under 0x012000.
      std::vector<uint8_t>& bytes = flash[(block.address & 0xFFFFFF) + 4u * from];
      for (size_t w = from; w < std::min(block.words.size(), from + 0x800); ++w) {
        // Lowest byte first, the order in which the words are sent.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(block.words[w] >> (8 * i)));
      }
    }
  }
  return flash;
}

// The code word comes first: 2 for a block start, 1 for a program record, 0 for the two end
// records. In the steps of a run that first word is 0 even for the first two, because the code is
// written separately, once the record is in place.
TEST(CommandRecordTest, EncodesFiveLittleEndianWords) {
  EXPECT_EQ(EncodeCommandRecord(BlockStartRecord(0x08012345, 1)),
            (std::array<uint8_t, 20>{0x02, 0, 0, 0, 0x45, 0x23, 0x01, 0x00, 0x00, 0x48, 0xC0, 0xA1,
                                     0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeCommandRecord(ProgramRecord(0x012000, 0xA1C06800, 0x2000)),
            (std::array<uint8_t, 20>{0x01, 0, 0, 0, 0x00, 0x20, 0x01, 0x00, 0x00, 0x68, 0xC0, 0xA1,
                                     0x00, 0x20, 0x00, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeCommandRecord(BlockEndRecord(0xA1C02800, 4, 0x12345678)),
            (std::array<uint8_t, 20>{0, 0, 0, 0, 0xFB, 0xFB, 0xFB, 0xFB, 0x00, 0x28, 0xC0, 0xA1,
                                     0x04, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(EncodeCommandRecord(ImageEndRecord(0xA1C04800, 0x2000)),
            (std::array<uint8_t, 20>{0, 0, 0, 0, 0xFA, 0xFA, 0xFA, 0xFA, 0x00, 0x48, 0xC0, 0xA1,
                                     0x00, 0x20, 0, 0, 0, 0, 0, 0}));
}

TEST(CommandRecordTest, WeightsAndChannels) {
  // The pairs sit on both sides of each limit: up to 9 words weigh 10, up to 1024 weigh 12, and
  // more weigh 15.
  const std::pair<size_t, uint32_t> weights[] = {{0, 10}, {9, 10}, {10, 12}, {1024, 12},
                                                  {1025, 15}, {4096, 15}};
  for (auto [words, weight] : weights) EXPECT_EQ(BlockWeight(words), weight) << words;
  // A single block is both first and last, and the last block's channel wins.
  EXPECT_EQ(DataChannelFor(0, 1), 0x2F);
  EXPECT_EQ(DataChannelFor(0, 3), 0x20);
  EXPECT_EQ(DataChannelFor(1, 3), 0x28);
  EXPECT_EQ(DataChannelFor(2, 3), 0x2F);
}

TEST(FlashProgrammerTest, SmallLayoutsGoOutInOrder) {
  struct Case {
    const char* name;
    std::vector<LodBlock> blocks;
    // A "rec" step shows the slot and the record's five words in hex; "code" the slot and the code
    // word; "data" the channel, the buffer address and the byte count in decimal. So "data 2F
    // A1C02800 12" carries three words, and the record that programs them gives the length as C.
    // Chunks take the three buffers in turn, 0x2000 apart.
    Steps steps;
  } cases[] = {
      {"one small block",
       {Block(0x08010000, 3)},
       {"rec s0 0 10000 A1C02800 10000 0", "code s0 2", "data 2F A1C02800 12",
        "rec s1 0 10000 A1C02800 C 0", "code s1 1", "event F0",
        "rec s0 0 FAFAFAFA A1C04800 C 0"}},
      {"one block of 4096 words",
       {Block(0x08010000, 4096)},
       {"rec s0 0 10000 A1C02800 10000 0", "code s0 2", "data 2F A1C02800 8192",
        "rec s1 0 10000 A1C02800 2000 0", "code s1 1", "data 2F A1C04800 8192",
        "rec s0 0 FBFBFBFB A1C04800 2000 C0", "event F3", "rec s0 0 12000 A1C04800 2000 0",
        "code s0 1", "event F1", "rec s1 0 FAFAFAFA A1C06800 2000 0"}},
      {"empty blocks around a small one",
       {Block(0x08010000, 0), Block(0x08020000, 3), Block(0x08030000, 0)},
       {"rec s0 0 10000 A1C02800 10000 0", "code s0 2", "rec s1 0 20000 A1C04800 10000 0",
        "code s1 2", "data 28 A1C02800 12", "rec s0 0 FBFBFBFB A1C02800 C C0", "event F3",
        "rec s0 0 20000 A1C02800 C 0", "code s0 1", "event F1", "rec s1 0 30000 A1C04800 10000 0",
        "code s1 2", "event F0", "rec s0 0 FAFAFAFA A1C04800 C 0"}},
      {"4097 words",
       {Block(0x08010000, 4097)},
       {"rec s0 0 10000 A1C02800 10000 0", "code s0 2", "data 2F A1C02800 8192",
        "rec s1 0 10000 A1C02800 2000 0", "code s1 1", "data 2F A1C04800 8192", "event F0",
        "rec s0 0 12000 A1C04800 2000 0", "code s0 1", "data 2F A1C06800 4",
        "rec s1 0 FBFBFBFB A1C06800 4 C0", "event F3", "rec s1 0 14000 A1C06800 4 0",
        "code s1 1", "event F0", "rec s0 0 FAFAFAFA A1C02800 4 0"}},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Four check values are more than any of these layouts uses; a longer table is accepted.
    const ProgramOutcome outcome = rig.Run(c.blocks, Checks(4));
    EXPECT_EQ(outcome.result, ProgramResult::kOk) << c.name;
    EXPECT_EQ(outcome.status, Status()) << c.name;
    EXPECT_EQ(rig.peer.Steps(), c.steps) << c.name;
    EXPECT_EQ(rig.peer.violations, Steps{}) << c.name;
    // The final pause of 1000 ms is all the waiting the programmer does on its own clock.
    EXPECT_EQ(rig.clock.Elapsed(), 1000u) << c.name;
    EXPECT_EQ(rig.peer.flash, ExpectedFlash(c.blocks)) << c.name;
  }
}

TEST(FlashProgrammerTest, EmbeddedLayoutTakesThirtyTwoOfEachRecord) {
  Rig rig;
  const std::vector<LodBlock> blocks = EmbeddedLayout();
  std::vector<uint32_t> checks;
  // The value equals the block's index, so a check sent with the wrong block is visible in the
  // comparison below.
  for (uint32_t i = 0; i < 32; ++i) checks.push_back(i);
  ASSERT_EQ(Failure(rig.Run(blocks, checks)), "");
  EXPECT_EQ(rig.peer.violations, Steps{});

  const Steps steps = rig.peer.Steps();
  // Code 2 starts a block and code 1 programs a chunk: 32 blocks of two chunks make 32 and 64.
  EXPECT_EQ(CountPrefix(steps, "code s0 2") + CountPrefix(steps, "code s1 2"), 32u);
  EXPECT_EQ(CountPrefix(steps, "code s0 1") + CountPrefix(steps, "code s1 1"), 64u);
  Steps blockEnds;
  for (const std::string& s : steps) {
    // The check value is the record's fifth word, the text after the last blank.
    if (s.find("FBFBFBFB") != std::string::npos) blockEnds.push_back(s.substr(s.rfind(' ') + 1));
  }
  Steps expectedChecks;
  for (int i = 0; i < 32; ++i) expectedChecks.push_back(testing::Format("%X", i));
  EXPECT_EQ(blockEnds, expectedChecks);
  EXPECT_EQ(CountPrefix(steps, "event F3"), 32u);
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const std::string& s) { return s.find("FAFAFAFA") != s.npos; }),
            1);
  EXPECT_NE(steps.back().find("FAFAFAFA"), std::string::npos);
  EXPECT_EQ(rig.peer.flash, ExpectedFlash(blocks));

  // Two data frames per block: the first block on 0x20, the middle ones on 0x28, the last on 0x2F.
  ASSERT_EQ(rig.peer.dataChannels.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t expected = i < 2 ? 0x20 : i >= 62 ? 0x2F : 0x28;
    EXPECT_EQ(rig.peer.dataChannels[i], expected) << i;
  }

  // 15 of 480 per block, shown truncated, never above 95 before the end.
  std::vector<int> positions;
  // Block 1 gives 1500 / 480 = 3 and block 30 gives 93. Blocks 31 and 32 would give 96 and 100, so
  // 95 is reported twice before the final 100.
  for (int k = 1; k <= 32; ++k) positions.push_back(std::min(95, 15 * k * 100 / 480));
  positions.push_back(100);
  EXPECT_EQ(rig.display.positions, positions);
}

TEST(FlashProgrammerTest, PercentageGrowsToTheCapAndReachesOneHundredOnlyAtTheEnd) {
  Rig rig;
  std::vector<std::vector<int>> snapshots;
  std::vector<bool> completedAt;
  // Runs while the peer logs a line, in the middle of the run, and copies what the display had
  // been told by then.
  rig.peer.onLogged = [&](const std::string& line) {
    if (line == "code s0 2" || line == "code s1 2" || line.find("FAFAFAFA") != line.npos) {
      snapshots.push_back(rig.display.positions);
      completedAt.push_back(rig.display.completed);
    }
  };
  // Fourteen blocks of weight 10: each adds 100/14 percent.
  std::vector<LodBlock> blocks;
  for (int b = 0; b < 14; ++b) blocks.push_back(Block(0x08010000 + 0x100u * b, 1));
  // Thirteen values serve fourteen blocks, as a first block of one chunk takes none.
  ASSERT_EQ(Failure(rig.Run(blocks, Checks(13))), "");
  EXPECT_EQ(rig.display.positions,
            (std::vector<int>{7, 14, 21, 28, 35, 42, 50, 57, 64, 71, 78, 85, 92, 95, 100}));
  ASSERT_EQ(snapshots.size(), 15u);  // before each block-start, then at the image end
  // Before anything was programmed nothing is reported; each block start follows the figure of
  // the block before it.
  EXPECT_TRUE(snapshots[0].empty());
  // Snapshot n is taken before block n starts and so shows n finished blocks: 100 / 14 is 7, and
  // 600 / 14 is 42.
  EXPECT_EQ(snapshots[1].back(), 7);
  EXPECT_EQ(snapshots[6].back(), 42);
  // The last block would make 100: held at 95 until the image end is posted and has been waited
  // for.
  EXPECT_EQ(snapshots[14].back(), 95);
  EXPECT_FALSE(completedAt[14]);
  EXPECT_TRUE(rig.display.completed);
  EXPECT_EQ(rig.programmer.Progress(), 100.0f);
}

TEST(FlashProgrammerTest, PercentageShowsAtLeastOne) {
  Rig rig;
  std::vector<LodBlock> blocks = {Block(0x08010000, 1)};
  // Ten words are the fewest that weigh 12, so the total is 10 + 84 * 12 = 1018.
  for (int b = 1; b <= 84; ++b) blocks.push_back(Block(0x08010000 + 0x100u * b, 10));
  ASSERT_EQ(Failure(rig.Run(blocks, Checks(84))), "");
  ASSERT_GE(rig.display.positions.size(), 2u);
  EXPECT_EQ(rig.display.positions[0], 1);  // 10 of 1018 is below one percent
  EXPECT_EQ(rig.display.positions[1], 2);  // 22 of 1018
}

// Figures are cut and not rounded, so a sum that fell a hair short of a whole number would show
// one less, such as 69 for 70. The tenth block reaches 100 and is held at 95.
TEST(FlashProgrammerTest, TenBlocksOfOneWeightReportTenPercentEach) {
  Rig rig;
  std::vector<LodBlock> blocks;
  for (int b = 0; b < 10; ++b) blocks.push_back(Block(0x08010000 + 0x100u * b, 1));
  ASSERT_EQ(Failure(rig.Run(blocks, Checks(9))), "");
  EXPECT_EQ(rig.display.positions,
            (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 100}));
}

// With no blocks there is nothing to wait for: the image end goes straight to slot 0 with length
// 0, and the run still counts as complete.
TEST(FlashProgrammerTest, AnEmptyBlockListPostsOnlyTheImageEnd) {
  Rig rig;
  ASSERT_EQ(Failure(rig.Run({}, {})), "");
  EXPECT_EQ(rig.peer.Steps(), Steps{"rec s0 0 FAFAFAFA A1C02800 0 0"});
  EXPECT_TRUE(rig.display.completed);
  EXPECT_EQ(rig.display.positions, std::vector<int>{100});
}

TEST(FlashProgrammerTest, ASecondRunSendsTheSameAsTheFirst) {
  // Nothing of a run carries over into the next: the same blocks make the same frames.
  Rig rig;
  // These blocks make four chunks for three buffers, so the buffer turn does not end where it
  // began. A turn kept from the first run would start the second at A1C04800.
  const std::vector<LodBlock> blocks = {Block(0x08010000, 4097), Block(0x08020000, 3)};
  ASSERT_EQ(Failure(rig.Run(blocks, Checks(2))), "");
  const Steps first = rig.peer.Steps();
  // Emptied so that the steps read next are those of the second run alone.
  rig.peer.log.clear();
  ASSERT_EQ(Failure(rig.Run(blocks, Checks(2))), "");
  EXPECT_EQ(rig.peer.Steps(), first);
}

TEST(FlashProgrammerTest, FailuresEndTheRunWithTheirResultAndReason) {
  // Makes a filter that refuses just the nth line with the prefix. The count lives inside the
  // returned lambda, so each case starts from zero, and lines with another prefix do not advance
  // it. With two chunks per block, the third "data" is the first chunk of block 1.
  const auto refuseNth = [](std::string prefix, int nth) {
    return [prefix, nth, seen = 0](const std::string& line) mutable {
      return line.rfind(prefix, 0) == 0 && ++seen == nth;
    };
  };
  struct Case {
    const char* name;
    std::vector<LodBlock> blocks;
    std::function<void(ChipPeer&)> setUp;
    ProgramResult result;
    std::vector<const char*> reasonParts;
    std::string lastStep;  // what the chip saw last
  } cases[] = {
      {"no slot-free event",
       {Block(0x08010000, 4096), Block(0x08014000, 4096)},
       [](ChipPeer& p) { p.answerSlots = false; },
       ProgramResult::kSlotWaitFailed,
       {"before block 1", "event 0xF1", "time-out"},
       "code s0 1"},
      {"no slot-free event inside a block",
       {Block(0x08010000, 4097)},
       [](ChipPeer& p) { p.answerSlots = false; },
       ProgramResult::kSlotWaitFailed,
       {"block 0 at 0x8010000, chunk at word 2048", "event 0xF0"},
       "data 2F A1C04800 8192"},
      {"chunk refused",
       {Block(0x08010000, 4096), Block(0x08014000, 4096)},
       [&](ChipPeer& p) { p.refuse = refuseNth("data", 3); },
       ProgramResult::kChunkFailed,
       {"block 1 at 0x8014000, chunk at word 0", "not accepted"},
       "code s1 2"},
      {"no block-end event",
       {Block(0x08010000, 4096), Block(0x08014000, 4096)},
       [](ChipPeer& p) { p.answerBlockEnd = false; },
       ProgramResult::kChunkFailed,
       {"block 0", "after its block-end record", "event 0xF3", "time-out"},
       "rec s0 0 FBFBFBFB A1C04800 2000 C0"},
      {"block-start record refused",
       {Block(0x08010000, 3), Block(0x08014000, 3)},
       [&](ChipPeer& p) { p.refuse = refuseNth("rec s0 0 14000", 1); },
       ProgramResult::kRecordFailed,
       {"block 1", "block-start record to slot 0"},
       "event F0"},
      {"program code word refused",
       {Block(0x08010000, 4096)},
       [&](ChipPeer& p) { p.refuse = refuseNth("code s1 1", 1); },
       ProgramResult::kRecordFailed,
       {"block 0", "program code word to slot 1"},
       "rec s1 0 10000 A1C02800 2000 0"},
      {"block-end record refused",
       {Block(0x08010000, 4096)},
       [&](ChipPeer& p) { p.refuse = refuseNth("rec s0 0 FBFBFBFB", 1); },
       ProgramResult::kRecordFailed,
       {"block 0", "block-end record to slot 0"},
       "data 2F A1C04800 8192"},
      {"image-end record refused",
       {Block(0x08010000, 3)},
       [&](ChipPeer& p) { p.refuse = refuseNth("rec s0 0 FAFAFAFA", 1); },
       ProgramResult::kRecordFailed,
       {"image-end record to slot 0", "not accepted"},
       "event F0"},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setUp(rig.peer);
    const ProgramOutcome outcome = rig.Run(c.blocks, Checks(4));
    EXPECT_EQ(outcome.result, c.result) << c.name;
    const std::string& reason = outcome.status.message();
    // The reason must name the place as well as the cause, so that a message alone tells which
    // block, record or event failed.
    for (const char* part : c.reasonParts) {
      EXPECT_NE(reason.find(part), std::string::npos) << c.name << ": " << reason;
    }
    const Steps steps = rig.peer.Steps();
    // Must stop the test here, since back() on an empty list is undefined.
    ASSERT_FALSE(steps.empty()) << c.name;
    // A refused write does not appear among the steps, so the last one is the step before it:
    // refusing the third data frame leaves "code s1 2".
    EXPECT_EQ(steps.back(), c.lastStep) << c.name;
    EXPECT_EQ(rig.peer.violations, Steps{}) << c.name;
    // A failed run never claims the end: no PASS, no 100.
    EXPECT_FALSE(rig.display.completed) << c.name;
    EXPECT_EQ(std::count(rig.display.positions.begin(), rig.display.positions.end(), 100), 0)
        << c.name;
    // The final pause belongs to a run that got as far as its image end; a failed run returns
    // without it.
    EXPECT_EQ(rig.clock.Elapsed(), 0u) << c.name;
  }
}

// The table is measured against the blocks before the first frame. In the embedded layout the
// first block has two chunks and needs a value too, which makes 32.
TEST(FlashProgrammerTest, RefusesImagesThatDoNotFitTheirCheckTableBeforeSendingAnything) {
  struct Case {
    const char* name;
    std::vector<LodBlock> blocks;
    int checks;
    const char* reasonPart;
  } cases[] = {
      {"one check short", EmbeddedLayout(), 31, "needs 32 block check values but the table has 31"},
      {"no table", {Block(0x08010000, 4096)}, 0, "needs 1 block check"},
  };
  for (const Case& c : cases) {
    Rig rig;
    const ProgramOutcome outcome = rig.Run(c.blocks, Checks(c.checks));
    EXPECT_EQ(outcome.result, ProgramResult::kImageRefused) << c.name;
    EXPECT_EQ(outcome.status.kind(), ErrorKind::kRefused) << c.name;
    EXPECT_NE(outcome.status.message().find(c.reasonPart), std::string::npos)
        << c.name << ": " << outcome.status.message();
    // The whole log is compared, not just the steps, to show that no traffic took place.
    EXPECT_EQ(rig.peer.log, Steps{}) << c.name;
  }
  // A first block of one chunk needs no check value; the table may then be one shorter.
  Rig rig;
  // 2048 words are exactly one chunk, the largest first block that goes without a check value; the
  // one value here is for the second block.
  EXPECT_EQ(Failure(rig.Run({Block(0x08010000, 2048), Block(0x08020000, 3)}, Checks(1))), "");
}

// A chip peer that can be unplugged while the programmer waits out its final pause.
struct UnplugPeer : ChipPeer {
  // LinkUp reads this flag at each call, so a clock callback can change the answer in the middle
  // of a run.
  bool linkUp = true;
  bool LinkUp() const override { return linkUp; }
};

TEST(FlashProgrammerTest, EveryRecordIsReadBackBeforeItsCodeWordAndTheImageEndAfterIt) {
  Rig rig;
  // Two blocks: block start, program, program (block end between), block start, program.
  ASSERT_EQ(Failure(rig.Run({Block(0x08010000, 4096), Block(0x08014000, 3)}, Checks(2))), "");
  // Five records with code words, each read back whole from the slot it went to; then the image
  // end in slot 1, read back after it was written.
  const std::vector<std::string> slots = {"s0", "s1", "s0", "s1", "s0", "s1"};
  // Five words for each of six records. The block-end record, which goes to slot 0 between the two
  // program records, is not among them, as the slot order below shows.
  ASSERT_EQ(rig.peer.wordReads.size(), 6u * 5u);
  for (size_t r = 0; r < 6; ++r)
    for (size_t w = 0; w < 5; ++w)
      EXPECT_EQ(rig.peer.wordReads[5 * r + w], slots[r] + " " + std::to_string(w));
  // The text after the macro is evaluated only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(rig.peer.violations.empty()) << rig.peer.violations.front();
}

TEST(FlashProgrammerTest, ARecordThatDoesNotReadBackIsNeverArmed) {
  struct Case {
    const char* name;
    // Counts the records that are read back, so the block end is skipped: 0 to 2 belong to block
    // 0, 3 and 4 to block 1, and 5 is the image end.
    int record;  // which read-back finds the slot holding something else (0-based)
    int word;
    const char* reason;
  } cases[] = {
      {"first block start, its address", 0, 1,
       "block 0 at 0x8010000: block-start record in slot 0 reads back 0x10001 instead of 0x10000 at "
       "word 1 (the record did not arrive whole)"},
      {"a program record, its code word still armed", 2, 0,
       "block 0 at 0x8010000: program record in slot 0 reads back 0x1 instead of 0x0 at word 0"},
      {"second block start, its length", 3, 3,
       "block 1 at 0x8014000: block-start record in slot 1 reads back"},
      {"the image end", 5, 1, "image-end record in slot 1 reads back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    int reads = 0;
    rig.peer.beforeRead = [&](int, int word, std::array<uint8_t, 20>& memory) {
      // Read number 5 * record + word is the one spoilt; record 2, word 0 is read 10, counted from
      // 0. The flip hits the lowest bit of the word's first byte, which turns 0x10000 into 0x10001
      // and a code word of 0 into 1.
      if (reads++ == 5 * c.record + c.word) memory[4 * word] ^= 0x01;
    };
    const ProgramOutcome outcome = rig.Run({Block(0x08010000, 4096), Block(0x08014000, 3)}, Checks(2));
    EXPECT_EQ(outcome.result, ProgramResult::kRecordFailed);
    EXPECT_EQ(outcome.status.kind(), ErrorKind::kBadReply);
    EXPECT_NE(outcome.status.message().find(c.reason), std::string::npos) << outcome.status.message();
    // No code word follows the record that failed: the last write is that record.
    EXPECT_EQ(rig.peer.log.back().rfind("rec ", 0), 0u) << rig.peer.log.back();
    EXPECT_FALSE(rig.display.completed);
    // The list is empty when the very first record fails, so back() may be asked only after the
    // empty() test.
    EXPECT_TRUE(rig.display.positions.empty() || rig.display.positions.back() < 100);
  }
}

TEST(FlashProgrammerTest, AnUnplugDuringTheFinalPauseIsAFailureAndNothingShowsOneHundred) {
  // Built by hand and not with Rig, whose peer is a plain ChipPeer with no way to drop the link.
  UnplugPeer peer;
  ManualClock monitorClock, clock;
  HostMonitor monitor(peer, monitorClock);
  RecordingDisplay display;
  CFlashProgrammer programmer;
  const std::vector<LodBlock> blocks = {Block(0x08010000, 3)};
  // This clock moves only in the final pause, so 500 is halfway through it, after the image-end
  // record has gone out.
  clock.At(500, [&] { peer.linkUp = false; });
  // No check values are needed for a single block of one chunk.
  const ProgramOutcome outcome = programmer.ProgramFlash(monitor, display, blocks, {}, clock);
  EXPECT_EQ(outcome.result, ProgramResult::kEndUnconfirmed);
  EXPECT_EQ(clock.Elapsed(), 1000u);  // the whole pause was waited
  EXPECT_EQ(outcome.status,
            Status(ErrorKind::kLinkLost,
                   "the controller went away before the chip confirmed the end of the image"));
  EXPECT_FALSE(display.completed);
  for (int p : display.positions) EXPECT_LT(p, 100);

  // Still there after the pause: the end is reported only then.
  UnplugPeer stays;
  HostMonitor monitor2(stays, monitorClock);
  RecordingDisplay display2;
  ManualClock clock2;
  // One millisecond before the pause ends the display must not yet be told of completion; the
  // checks after the run show that it is told afterwards.
  clock2.At(999, [&] { EXPECT_FALSE(display2.completed); });
  EXPECT_EQ(Failure(programmer.ProgramFlash(monitor2, display2, blocks, {}, clock2)), "");
  EXPECT_TRUE(display2.completed);
  EXPECT_EQ(display2.positions.back(), 100);
}

}  // namespace
}  // namespace veltisp::btflash
