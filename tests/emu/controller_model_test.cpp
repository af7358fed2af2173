// The emulated chip driven report by report: what it answers (byte vectors written out in full),
// what it stores, how it reassembles and rejects frames, the mailbox and flash behaviour, and each
// injected fault. The small frame encoder and reply decoder below belong to this test alone; the
// model under test has its own.
#include "emu/controller_model.h"

#include <gtest/gtest.h>

#include "tests/emu/report_literal.h"

#include <initializer_list>
#include <string>

namespace veltisp::emu {
namespace {

std::vector<Report> Feed(ControllerModel& m, const Report& r) {
  return m.OnOutputReport(r.data(), r.size());
}

// This test's own request encoder: start byte, big-endian length, flow byte, access, address,
// data, XOR checksum, then escaping of every byte.
std::vector<uint8_t> EncodeFrame(uint8_t access, uint32_t address, const std::vector<uint8_t>& data) {
  // The length field counts six bytes beyond the data: the access byte, four address bytes and the
  // checksum. Two data bytes therefore give 00 08. It is fixed here, before escaping, so it states
  // the unescaped size however many bytes the frame grows by later.
  std::vector<uint8_t> f = {0xAD, static_cast<uint8_t>((data.size() + 6) >> 8),
                            static_cast<uint8_t>(data.size() + 6), 0xFF, access};
  // The address goes in low byte first, unlike the big-endian length: 0xA1C02800 becomes 00 28 C0
  // A1.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(address >> (8 * i)));
  f.insert(f.end(), data.begin(), data.end());
  uint8_t sum = 0;
  // The sum starts at index 3, the flow byte, so the start byte and the length are not covered by
  // the checksum. A wrong length must be caught by comparing it with the bytes that arrive.
  for (size_t i = 3; i < f.size(); ++i) sum ^= f[i];
  f.push_back(sum);
  std::vector<uint8_t> out;
  // Escaping comes last and runs over the whole frame, checksum and length included, because any
  // of them may happen to be a reserved value. 0x11 becomes 5C EE, 0x13 becomes 5C EC and 0x5C
  // becomes 5C A3.
  for (uint8_t b : f) {
    if (b == 0x11 || b == 0x13 || b == 0x5C) {
      out.push_back(0x5C);
      out.push_back(static_cast<uint8_t>(0xFF - b));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

// Cuts an already escaped frame into 64-byte reports of at most 60 payload bytes and gathers the
// answers to all of them in order. An escape pair may be split between two reports, so the
// receiver has to join the chunks before it undoes the escaping.
std::vector<Report> SendEscaped(ControllerModel& m, const std::vector<uint8_t>& escaped,
                                uint8_t channel = 0x30) {
  std::vector<Report> replies;
  // Rounds up: 60 bytes take one report, 61 take two, and an empty vector sends nothing.
  const size_t count = (escaped.size() + 59) / 60;
  for (size_t i = 0; i < count; ++i) {
    const size_t len = std::min<size_t>(60, escaped.size() - 60 * i);
    Report r{};
    r[1] = channel;
    // The test for the last chunk comes first, so a frame that fits one report is flagged 0xFF and
    // not 0x00. A frame of 121 bytes goes out as 0x00, 0x80, 0xFF with lengths 60, 60 and 1.
    r[2] = i + 1 == count ? 0xFF : (i == 0 ? 0x00 : 0x80);
    r[3] = static_cast<uint8_t>(len);
    std::copy_n(escaped.begin() + static_cast<ptrdiff_t>(60 * i), len, r.begin() + 4);
    for (const Report& reply : Feed(m, r)) replies.push_back(reply);
  }
  return replies;
}

std::vector<Report> Write(ControllerModel& m, uint32_t address, const std::vector<uint8_t>& data,
                          uint8_t channel = 0x30) {
  return SendEscaped(m, EncodeFrame(0x83, address, data), channel);
}

// Lays words out low byte first, as the mailbox records and the CRC field are sent: 0xCBF43926
// becomes 26 39 F4 CB.
std::vector<uint8_t> Le(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

// Block-start and program records go in twice: whole with code 0, then the code word alone.
std::vector<Report> Post(ControllerModel& m, int slot, uint32_t code, uint32_t w1, uint32_t w2,
                         uint32_t w3) {
  // Five words with a zero code fill the slot and must bring no answer. The second write covers
  // only the first word, so the record acted on is the new code together with w1 to w3 left by
  // this one. Callers get just the answers to the code word.
  EXPECT_TRUE(Write(m, kCommandSlotAddress[slot], Le({0, w1, w2, w3, 0})).empty());
  return Write(m, kCommandSlotAddress[slot], Le({code}));
}

// Unlike Post, this is a single write: the code word stays 0 and the marker in the second word
// makes it a block end. The result is one event when the check matches and empty when it does not.
std::vector<Report> BlockEnd(ControllerModel& m, int slot, uint32_t buffer, uint32_t len,
                             uint32_t check) {
  return Write(m, kCommandSlotAddress[slot], Le({0, kBlockEndMarker, buffer, len, check}));
}

// This test's own reading of an answer: length at bytes 5-6, escaped body from byte 8.
struct Reply {
  bool ok = false;
  uint8_t tag = 0;
  uint32_t value = 0;
};

Reply Decode(const Report& r) {
  const size_t length = static_cast<size_t>(r[5]) << 8 | r[6];
  std::vector<uint8_t> body;
  // The length counts unescaped bytes, so the loop stops on the size of the decoded body and not
  // on a position in the report. An escaped pair uses two report bytes but adds one to the body.
  for (size_t i = 8; body.size() < length && i < r.size(); ++i) {
    if (r[i] == 0x5C) {
      body.push_back(static_cast<uint8_t>(0xFF - r[++i]));
    } else {
      body.push_back(r[i]);
    }
  }
  Reply reply;
  // An answer body is a tag, four value bytes and a checksum. Any other size returns with ok still
  // false.
  if (body.size() != 6) return reply;
  // Starting from 0xFF accounts for the flow byte, which the checksum covers but the body does not
  // hold. For the body 03 00 5C 13 11 A2 the sum runs FC, FC, A0, B3, A2 and matches the last
  // byte.
  uint8_t sum = 0xFF;
  for (size_t i = 0; i + 1 < body.size(); ++i) sum ^= body[i];
  reply.ok = sum == body[5];
  reply.tag = body[0];
  // The top byte is widened before the shift, since a value of 0x80 or more moved up 24 places
  // would not fit a signed int.
  reply.value = body[1] | body[2] << 8 | body[3] << 16 | static_cast<uint32_t>(body[4]) << 24;
  return reply;
}

ControllerConfig ChipId(uint32_t id) {
  ControllerConfig c;
  c.chip_id = id;
  return c;
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything.
ControllerConfig Faulty(void (*arm)(FaultPlan&)) {
  ControllerConfig c;
  arm(c.faults);
  return c;
}

// The values wrap modulo 256. As 7 is odd, 256 consecutive bytes are all different before the
// pattern repeats, so data stored at a shifted offset shows up as a mismatch.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The answer is compared byte for byte first and then decoded, which also proves this test's
// decoder against a known report before other tests rely on it.
TEST(ControllerModel, AnswersTheIdentificationReadInOneReport) {
  ControllerModel m;
  const std::vector<Report> replies = Feed(m, kIdRead);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], kIdAnswer);
  const Reply reply = Decode(replies[0]);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.tag, 3);
  EXPECT_EQ(reply.value, 0x58560000u);
  EXPECT_EQ(m.Stats().word_reads, 1u);
}

// This chip id contains all three reserved values. The chunk length rises to 0x0D for the 13
// escaped bytes sent, while the frame's own length stays 6.
TEST(ControllerModel, ConfiguredChipIdIsEscapedInTheAnswer) {
  ControllerModel m(ChipId(0x11135C00));
  const std::vector<Report> replies = Feed(m, kIdRead);
  ASSERT_EQ(replies.size(), 1u);
  // Body 03 00 5C 13 11 A2 with its three reserved bytes escaped.
  EXPECT_EQ(replies[0], R({0x00, 0x30, 0xFF, 0x0D, 0xAD, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x5C, 0xA3,
                           0x5C, 0xEC, 0x5C, 0xEE, 0xA2}));
  const Reply reply = Decode(replies[0]);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, 0x11135C00u);
}

TEST(ControllerModel, StoresTheBytesOfAnEscapedWrite) {
  ControllerModel m;
  // The two data bytes are 0x11 and 0x13, each sent as a pair: 14 bytes on the wire, yet a length
  // field of 8. The checksum 0x37 is taken over the unescaped values.
  const Report write = R({0x00, 0x30, 0xFF, 0x0E, 0xAD, 0x00, 0x08, 0xFF, 0x83, 0x00, 0x28, 0xC0,
                          0xA1, 0x5C, 0xEE, 0x5C, 0xEC, 0x37});
  EXPECT_TRUE(Feed(m, write).empty());
  EXPECT_EQ(m.PeekByte(0xA1C02800), 0x11);
  EXPECT_EQ(m.PeekByte(0xA1C02801), 0x13);
  // The byte after the data must still read as zero, so the escape pairs were not stored as four
  // bytes.
  EXPECT_EQ(m.PeekByte(0xA1C02802), 0x00);
  EXPECT_EQ(m.Stats().frames_accepted, 1u);
  EXPECT_EQ(m.Stats().write_frames_by_channel.at(0x30), 1u);
}

TEST(ControllerModel, ReassemblesFramesSplitOverSeveralReports) {
  // 51 and 111 data bytes make escaped frames of 61 and 121 bytes: 60/1 and 60/60/1.
  for (const size_t n : {size_t{51}, size_t{111}}) {
    ControllerModel m;
    std::vector<uint8_t> data(n);
    // Values stay within 0x80 to 0xBF, which holds no reserved byte. Nothing is escaped, and the
    // frame is exactly ten bytes longer than its data, as the assertion below confirms before the
    // chunk lengths are relied on.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0x80 + i % 0x40);
    const std::vector<uint8_t> frame = EncodeFrame(0x83, 0xA1C04800, data);
    ASSERT_EQ(frame.size(), n + 10);
    std::vector<Report> reports;
    // The report headers are written out by hand instead of going through SendEscaped, so the
    // flags and lengths are stated independently of that helper.
    if (n == 51) {
      reports.push_back(R({0x00, 0x20, 0x00, 60}));
      reports.push_back(R({0x00, 0x20, 0xFF, 1}));
    } else {
      reports.push_back(R({0x00, 0x20, 0x00, 60}));
      reports.push_back(R({0x00, 0x20, 0x80, 60}));
      reports.push_back(R({0x00, 0x20, 0xFF, 1}));
    }
    size_t at = 0;
    for (Report& r : reports) {
      // Byte 3 of each header serves both as the chunk length sent and as the number of frame
      // bytes to copy, so the chunks join up without gaps or overlap.
      std::copy_n(frame.begin() + static_cast<ptrdiff_t>(at), r[3], r.begin() + 4);
      at += r[3];
      EXPECT_TRUE(Feed(m, r).empty());
    }
    EXPECT_EQ(m.Stats().frames_accepted, 1u) << n;
    EXPECT_EQ(m.Stats().frames_rejected, 0u) << n;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(m.PeekByte(0xA1C04800 + i), data[i]) << n << " " << i;
    EXPECT_EQ(m.Stats().write_frames_by_channel.at(0x20), 1u);
  }
}

TEST(ControllerModel, AnswersASplitReadOnlyAfterItsLastChunk) {
  ControllerModel m;
  // The 11-byte identification read is cut after its access byte, 5 bytes and then 6. Nothing may
  // be answered while the address is still to come.
  EXPECT_TRUE(Feed(m, R({0x00, 0x30, 0x00, 0x05, 0xAD, 0x00, 0x07, 0xFF, 0x02})).empty());
  const std::vector<Report> replies =
      Feed(m, R({0x00, 0x30, 0xFF, 0x06, 0x00, 0x60, 0xA2, 0xA1, 0x03, 0x9D}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], kIdAnswer);
}

TEST(ControllerModel, CarriesAFullBufferOfEscapedBytes) {
  ControllerModel m;
  std::vector<uint8_t> data(kDataBufferSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);  // 0x11.. included
  const std::vector<uint8_t> frame = EncodeFrame(0x83, kDataBufferAddress[2], data);
  // The 8192 bytes run through all 256 values 32 times. Each round holds three reserved bytes,
  // which adds 96, and the frame around the data adds 10, giving 8298 bytes in 139 reports.
  EXPECT_EQ(frame.size(), 8192u + 3 * 32 + 10);
  Write(m, kDataBufferAddress[2], data, 0x2F);
  EXPECT_EQ(m.Stats().frames_accepted, 1u);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(m.PeekByte(kDataBufferAddress[2] + i), data[i]);
}

TEST(ControllerModel, IgnoresBrokenFramesAndKeepsServing) {
  struct Case {
    const char* what;
    std::vector<Report> reports;
  };
  // The cases are variations on the identification read. Where another rule is meant to reject the
  // frame, the checksum is made to fit: 0x8F for the bare 0x11 and 0x9C for the flow byte 0xFE.
  // Otherwise a checksum test alone would pass those cases.
  const Case cases[] = {
      {"bad checksum",
       {R({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x03,
           0x9C})}},
      {"escape byte followed by 0x00",
       {R({0x00, 0x30, 0xFF, 0x0C, 0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x5C,
           0x00, 0x9D})}},
      {"unescaped 0x11",
       {R({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x11,
           0x8F})}},
      {"length field one too long",
       {R({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x08, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x03,
           0x9D})}},
      {"length field one too short",
       {R({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x06, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x03,
           0x9D})}},
      {"wrong start byte",
       {R({0x00, 0x30, 0xFF, 0x0B, 0xAE, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x03,
           0x9D})}},
      {"wrong flow byte",
       {R({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFE, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x03,
           0x9C})}},
      {"chunk length 0", {R({0x00, 0x30, 0xFF, 0x00, 0xAD})}},
      {"chunk length 61", {R({0x00, 0x30, 0xFF, 0x3D, 0xAD})}},
      {"unknown chunk flag",
       {R({0x00, 0x30, 0x40, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x03,
           0x9D})}},
      {"middle chunk without a first", {R({0x00, 0x30, 0x80, 0x05, 0xAD, 0x00, 0x07, 0xFF, 0x02})}},
      {"channel changes within a frame",
       {R({0x00, 0x30, 0x00, 0x05, 0xAD, 0x00, 0x07, 0xFF, 0x02}),
        R({0x00, 0x20, 0xFF, 0x06, 0x00, 0x60, 0xA2, 0xA1, 0x03, 0x9D})}},
  };
  for (const Case& c : cases) {
    // A new model for each case keeps the counters at zero, so exactly one rejection can be
    // expected, even where the case sends two reports.
    ControllerModel m;
    for (const Report& r : c.reports) EXPECT_TRUE(Feed(m, r).empty()) << c.what;
    EXPECT_EQ(m.Stats().frames_rejected, 1u) << c.what;
    EXPECT_EQ(m.Stats().frames_accepted, 0u) << c.what;
    EXPECT_FALSE(m.Log().empty()) << c.what;
    // A good read straight afterwards must be answered in full, which shows that no part of the
    // broken frame is left to spoil the next one.
    const std::vector<Report> replies = Feed(m, kIdRead);
    ASSERT_EQ(replies.size(), 1u) << c.what;
    EXPECT_EQ(replies[0], kIdAnswer) << c.what;
  }
}

TEST(ControllerModel, IgnoresReportsOfAnotherSize) {
  ControllerModel m;
  // The 63 bytes still hold the complete read, since its frame ends well before the last byte.
  // Only the size can be the reason for ignoring it.
  EXPECT_TRUE(m.OnOutputReport(kIdRead.data(), 63).empty());
  EXPECT_EQ(m.Stats().frames_accepted, 0u);
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
}

TEST(ControllerModel, BlockStartErasesOnlyWhenItsCodeWordArrives) {
  ControllerModel m;
  EXPECT_EQ(m.Flash()[0x10000], OldFirmwareByte(0x10000));
  // The record with code 0 alone does nothing.
  EXPECT_TRUE(Write(m, kCommandSlotAddress[0], Le({0, 0x10000, kDataBufferAddress[0], 0x10000, 0}))
                  .empty());
  EXPECT_EQ(m.Stats().block_starts, 0u);
  EXPECT_EQ(m.Flash()[0x10000], OldFirmwareByte(0x10000));

  // Only the code word is sent now. Address, buffer and length come from the record written just
  // before.
  const std::vector<Report> events = Write(m, kCommandSlotAddress[0], Le({kCodeBlockStart}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], kEventF1);  // slot 1 is free
  EXPECT_EQ(m.Stats().block_starts, 1u);
  for (uint32_t a = 0x10000; a < 0x20000; ++a) ASSERT_EQ(m.Flash()[a], 0xFF) << a;
  // The bytes on either side of the erased range, 0x10000 up to but not including 0x20000, must
  // keep the old firmware.
  EXPECT_EQ(m.Flash()[0xFFFF], OldFirmwareByte(0xFFFF));
  EXPECT_EQ(m.Flash()[0x20000], OldFirmwareByte(0x20000));

  // From slot 1 it is slot 0 that is reported free.
  const std::vector<Report> second = Post(m, 1, kCodeBlockStart, 0xF0000, kDataBufferAddress[1],
                                          0x10000);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], kEventF0);
  // This is the last byte of the second range, 0xF0000 plus 0x10000 less one.
  EXPECT_EQ(m.Flash()[0xFFFFF], 0xFF);
}

TEST(ControllerModel, ProgramAndsTheBufferIntoTheFlash) {
  ControllerModel m;
  const std::vector<uint8_t> data = Pattern(300, 0x80);
  Write(m, kDataBufferAddress[1], data, 0x20);
  // The erase must precede the program: programming only clears bits, so the data appears
  // unchanged only over 0xFF.
  Post(m, 0, kCodeBlockStart, 0x30000, kDataBufferAddress[0], 0x10000);

  const std::vector<Report> events = Post(m, 1, kCodeProgram, 0x30000, kDataBufferAddress[1], 300);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], kEventF0);
  // Programmed over the erase: the data itself; only the first 300 bytes, the rest stays erased.
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(m.Flash()[0x30000 + i], data[i]) << i;
  EXPECT_EQ(m.Flash()[0x30000 + 300], 0xFF);

  // Programmed without an erase: old firmware shows through.
  Post(m, 0, kCodeProgram, 0x50000, kDataBufferAddress[1], 300);
  // With no erase before it, each stored byte is the data ANDed with what was there, so a bit that
  // was 0 stays 0 whatever the data holds.
  for (uint32_t i = 0; i < 300; ++i)
    ASSERT_EQ(m.Flash()[0x50000 + i], data[i] & OldFirmwareByte(0x50000 + i)) << i;
  EXPECT_EQ(m.Stats().programs, 2u);
  EXPECT_EQ(m.Stats().records_rejected, 0u);
}

TEST(ControllerModel, RejectsProgramRecordsItCannotCarryOut) {
  struct Case {
    const char* what;
    uint32_t address, buffer, length;
  };
  // Each record breaks one limit. The last one starts 8 bytes before the end of the flash and asks
  // for 16, so it would run over by 8.
  const Case cases[] = {
      {"not a data buffer", 0x0, 0xA1C02804, 16},
      {"longer than a buffer", 0x0, kDataBufferAddress[0], kDataBufferSize + 4},
      {"past the end of the flash", kFlashSize - 8, kDataBufferAddress[0], 16},
  };
  for (const Case& c : cases) {
    ControllerModel m;
    EXPECT_TRUE(Post(m, 0, kCodeProgram, c.address, c.buffer, c.length).empty()) << c.what;
    EXPECT_EQ(m.Stats().records_rejected, 1u) << c.what;
    // The whole flash is compared with that of an untouched model, so a record carried out in part
    // before its rejection would be noticed too.
    EXPECT_EQ(m.Flash(), ControllerModel().Flash()) << c.what;
  }
}

// The block "123456789": "1234" programmed from buffer 0, then the block end names buffer 1 holding
// "56789", the chunk whose program record follows it. Its CRC-32 is the well-known 0xCBF43926.
class BlockEndTest : public ::testing::Test {
 protected:
  // The order matters: the block start begins a new check, the program adds "1234" to it, and
  // buffer 1 is filled but not yet programmed. It leaves the events 0xF1 and 0xF0 behind, and slot
  // 0 is used next for the block end.
  void StartBlock(ControllerModel& m) {
    Post(m, 0, kCodeBlockStart, 0x0, kDataBufferAddress[0], 0x10000);
    Write(m, kDataBufferAddress[0], {'1', '2', '3', '4'}, 0x2F);
    Post(m, 1, kCodeProgram, 0x0, kDataBufferAddress[0], 4);
    Write(m, kDataBufferAddress[1], {'5', '6', '7', '8', '9'}, 0x2F);
  }
};

TEST_F(BlockEndTest, MatchingCheckSendsTheBlockCheckedEvent) {
  ControllerModel m;
  StartBlock(m);
  const std::vector<Report> events = BlockEnd(m, 0, kDataBufferAddress[1], 5, 0xCBF43926);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], kEventF3);
  EXPECT_EQ(m.Stats().checks_passed, 1u);
  EXPECT_EQ(m.Stats().check_values, std::vector<uint32_t>{0xCBF43926});
  // The first two events come from StartBlock, one for each record it posts, and the third from
  // the block end.
  EXPECT_EQ(m.Stats().events, (std::vector<uint32_t>{0xF1, 0xF0, 0xF3}));
}

TEST_F(BlockEndTest, FailingCheckSendsNothing) {
  ControllerModel m;
  StartBlock(m);
  // The expected value differs from the right one in its lowest bit only.
  EXPECT_TRUE(BlockEnd(m, 0, kDataBufferAddress[1], 5, 0xCBF43927).empty());
  EXPECT_EQ(m.Stats().block_ends, 1u);
  EXPECT_EQ(m.Stats().checks_failed, 1u);
  EXPECT_EQ(m.Stats().checks_passed, 0u);
  // A check over the wrong length fails as well.
  EXPECT_TRUE(BlockEnd(m, 0, kDataBufferAddress[1], 4, 0xCBF43926).empty());
  EXPECT_EQ(m.Stats().checks_failed, 2u);
}

TEST_F(BlockEndTest, BadCheckFaultFailsEvenAMatchingCheck) {
  ControllerModel m(Faulty([](FaultPlan& f) { f.bad_check = true; }));
  StartBlock(m);
  // This is the same record that passes in MatchingCheckSendsTheBlockCheckedEvent, so only the
  // fault can make it fail.
  EXPECT_TRUE(BlockEnd(m, 0, kDataBufferAddress[1], 5, 0xCBF43926).empty());
  EXPECT_EQ(m.Stats().checks_failed, 1u);
}

TEST_F(BlockEndTest, ANewBlockStartsItsCheckAfresh) {
  ControllerModel m;
  StartBlock(m);
  BlockEnd(m, 0, kDataBufferAddress[1], 5, 0xCBF43926);
  // The tail is programmed after the block end that checked it, at address 4, directly behind
  // "1234".
  Post(m, 1, kCodeProgram, 0x4, kDataBufferAddress[1], 5);
  EXPECT_EQ(std::string(m.Flash().begin(), m.Flash().begin() + 9), "123456789");

  Post(m, 0, kCodeBlockStart, 0x10000, kDataBufferAddress[0], 0x10000);
  // The second block is a single chunk, checked from its buffer with nothing programmed before.
  // The CRC of these nine bytes alone can match only if nothing of the first block is carried into
  // the check.
  Write(m, kDataBufferAddress[2], {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x2F);
  const std::vector<Report> events = BlockEnd(m, 1, kDataBufferAddress[2], 9, 0xCBF43926);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], kEventF3);
}

TEST(ControllerModel, ImageEndCompletesTheUpdate) {
  ControllerModel m;
  Post(m, 0, kCodeBlockStart, 0x0, kDataBufferAddress[0], 0x10000);
  EXPECT_FALSE(m.Stats().update_complete);
  // The image end is also one write with code 0 and a marker, but it brings no event; only the
  // statistics show that it was taken.
  EXPECT_TRUE(Write(m, kCommandSlotAddress[1], Le({0, kImageEndMarker, kDataBufferAddress[1], 8192, 0}))
                  .empty());
  EXPECT_EQ(m.Stats().image_ends, 1u);
  EXPECT_TRUE(m.Stats().update_complete);
  // A later block start is a new update, not yet complete.
  Post(m, 0, kCodeBlockStart, 0x0, kDataBufferAddress[0], 0x10000);
  EXPECT_FALSE(m.Stats().update_complete);
}

TEST(ControllerModel, ClosingPacketEndsTheSession) {
  ControllerModel m;
  m.BeginSession();
  EXPECT_TRUE(Feed(m, R({0x00, 0xAB, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})).empty());
  EXPECT_TRUE(m.Stats().session_ended);
  EXPECT_EQ(m.Stats().closing_packets, 1u);
  EXPECT_EQ(m.Stats().closing_packet_number, 1u);
  // The packet's byte 3 is zero, which is rejected as a chunk length on channel 0x30. Byte 1 being
  // 0xAB must therefore be recognised before the frame rules are applied.
  EXPECT_EQ(m.Stats().frames_rejected, 0u);
  m.BeginSession();
  EXPECT_FALSE(m.Stats().session_ended);
  // The packet number starts at byte 5, low byte first, so 02 01 00 00 reads as 0x102.
  Feed(m, R({0x00, 0xAB, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00}));
  EXPECT_EQ(m.Stats().closing_packet_number, 0x102u);
}

TEST(ControllerModelFaults, DropOutputLosesThatReportOnce) {
  ControllerModel m(Faulty([](FaultPlan& f) { f.drop_output = 2; }));
  m.BeginSession();
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
  EXPECT_TRUE(Feed(m, kIdRead).empty());
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
  // A new session must not arm the fault again: its second read is answered, although the second
  // report was the one dropped before.
  m.BeginSession();
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);  // fired already
}

TEST(ControllerModelFaults, DroppedFirstChunkLosesTheWholeFrame) {
  ControllerModel m(Faulty([](FaultPlan& f) { f.drop_output = 1; }));
  EXPECT_TRUE(Feed(m, R({0x00, 0x30, 0x00, 0x05, 0xAD, 0x00, 0x07, 0xFF, 0x02})).empty());
  // The remaining chunk is flagged as the last one, but it begins with 0x00 and not with the start
  // byte 0xAD. It is counted as one rejected frame and brings no answer.
  EXPECT_TRUE(Feed(m, R({0x00, 0x30, 0xFF, 0x06, 0x00, 0x60, 0xA2, 0xA1, 0x03, 0x9D})).empty());
  EXPECT_EQ(m.Stats().frames_rejected, 1u);
}

TEST(ControllerModelFaults, CorruptInputBreaksThatAnswersChecksum) {
  ControllerModel m(Faulty([](FaultPlan& f) { f.corrupt_input = 1; }));
  m.BeginSession();
  std::vector<Report> replies = Feed(m, kIdRead);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0], kIdAnswer);
  // The damage must be visible to a receiver, so it is not enough that the report differs; its
  // checksum has to fail. The next answer is intact again, as the fault hits one answer only.
  EXPECT_FALSE(Decode(replies[0]).ok);
  replies = Feed(m, kIdRead);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], kIdAnswer);
}

TEST(ControllerModelFaults, SilentAfterStopsAnsweringUntilTheNextSession) {
  ControllerModel m(Faulty([](FaultPlan& f) { f.silent_after = 1; }));
  m.BeginSession();
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
  EXPECT_TRUE(Feed(m, kIdRead).empty());
  EXPECT_TRUE(Post(m, 0, kCodeBlockStart, 0x0, kDataBufferAddress[0], 0x10000).empty());
  // Silence is more than missing answers: the block start is not carried out either, so the flash
  // is not erased.
  EXPECT_EQ(m.Stats().block_starts, 0u);
  // The closing packet is still taken while the model is silent, so the session can end in the
  // normal way.
  Feed(m, R({0x00, 0xAB, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_TRUE(m.Stats().session_ended);
  m.BeginSession();
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
}

TEST(ControllerModelFaults, UnplugAfterSwallowsTheAnswerAndAsksToUnplug) {
  ControllerModel m(Faulty([](FaultPlan& f) { f.unplug_after = 2; }));
  m.BeginSession();
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
  EXPECT_FALSE(m.Stats().unplug_requested);
  // The second report triggers the fault. Its answer is lost, and the request to unplug appears as
  // a flag in the statistics.
  EXPECT_TRUE(Feed(m, kIdRead).empty());
  EXPECT_TRUE(m.Stats().unplug_requested);
  m.BeginSession();
  EXPECT_FALSE(m.Stats().unplug_requested);
  // The new session clears the flag, and two more reads go through without raising it, so the
  // fault fires once in the model's life and not once per session.
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
  EXPECT_EQ(Feed(m, kIdRead).size(), 1u);
  EXPECT_FALSE(m.Stats().unplug_requested);
}

}  // namespace
}  // namespace veltisp::emu
