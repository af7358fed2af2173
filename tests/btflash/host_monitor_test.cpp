// Frame bytes, report chunking, reply decoding, event waits and chip identification.
#include "btflash/host_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "btflash/lod_types.h"
#include "tests/btflash/test_peers.h"

namespace veltisp::btflash {
namespace {

using testing::EventReport;
using testing::ReplyReport;
using testing::ScriptedPort;
using Bytes = std::vector<uint8_t>;

// The tail past `head` stays zero, so comparing a whole written report with the result also checks
// its padding. `head` must not be longer than a report, because the loop stores by index without a
// bounds check.
Report ReportOf(const Bytes& head) {
  Report report{};
  for (size_t i = 0; i < head.size(); ++i) report[i] = head[i];
  return report;
}

// The length field counts access, four address bytes, data and checksum before escaping, hence
// 0x07 for one data byte. The checksum XORs from the 0xFF in byte 3 through the last data byte:
// FF^02^00^60^A2^A1^03 = 9D for the word read. On the wire 0x11, 0x13 and 0x5C become 0x5C
// followed by 0xFF minus the byte.
TEST(HostFrameTest, EncodesFramesWithEscapesAndChecksum) {
  struct Case {
    const char* name;
    uint8_t access;
    uint32_t address;
    Bytes data;
    Bytes expected;
  } cases[] = {
      {"word read", 0x02, 0xA1A26000, {0x03}, {0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1, 0x03, 0x9D}},
      {"escaped data", 0x83, 0xA1C02800, {0x11, 0x13},
       {0xAD, 0x00, 0x08, 0xFF, 0x83, 0x00, 0x28, 0xC0, 0xA1, 0x5C, 0xEE, 0x5C, 0xEC, 0x37}},
      {"no data", 0x83, 0x81C02790, {}, {0xAD, 0x00, 0x06, 0xFF, 0x83, 0x90, 0x27, 0xC0, 0x81, 0x8A}},
      {"escaped address", 0x83, 0x1311005C, {},
       {0xAD, 0x00, 0x06, 0xFF, 0x83, 0x5C, 0xA3, 0x00, 0x5C, 0xEE, 0x5C, 0xEC, 0x22}},
      {"escaped checksum", 0x83, 0, {0x6D},
       {0xAD, 0x00, 0x07, 0xFF, 0x83, 0x00, 0x00, 0x00, 0x00, 0x6D, 0x5C, 0xEE}},
      {"escaped length", 0x83, 0, Bytes(11, 0x00),
       {0xAD, 0x00, 0x5C, 0xEE, 0xFF, 0x83, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x7C}},
  };
  // Two rows make a computed byte need the escape: data 6D gives the checksum FF^83^6D = 11, and
  // eleven data bytes give the length 1+4+11+1 = 0x11. Both must appear as 5C EE, so escaping has
  // to come after length and checksum are known.
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHostFrame(c.access, c.address, c.data.data(), static_cast<int>(c.data.size())),
              c.expected)
        << c.name;
  }
}

TEST(HostFrameTest, WorstCaseChunkFitsItsBoundAndRefusesWhatCannotBeFramed) {
  // 0x5C is itself escaped, so this data doubles in size, the most that escaping can add.
  const Bytes all(8192, 0x5C);
  const Bytes frame = EncodeHostFrame(0x83, 0xA1C02800, all.data(), 8192);
  EXPECT_LE(frame.size(), 2u * 8192 + 20);
  // Nine bytes precede the data (start, two length bytes, 0xFF, access, four address bytes). None
  // of them needs an escape here, nor does the checksum 0x35, which gives 9 + 16384 + 1 = 16394.
  EXPECT_EQ(frame.size(), 9u + 2 * 8192 + 1);
  // 273 full reports carry 16380 bytes; the remaining 14 need one more.
  EXPECT_EQ(CountFrameReports(static_cast<int>(frame.size())), 274);

  // A real pointer goes with the negative count and a count of 1 with the null pointer, so each
  // refusal has a single cause. An empty vector is the refusal, which cannot be mistaken for a
  // frame, since even one without data has ten bytes.
  const uint8_t one = 0;
  EXPECT_TRUE(EncodeHostFrame(0x83, 0, &one, -1).empty());
  EXPECT_TRUE(EncodeHostFrame(0x83, 0, nullptr, 1).empty());
  const Bytes big(kMaxFrameDataBytes + 1, 0);
  EXPECT_TRUE(EncodeHostFrame(0x83, 0, big.data(), kMaxFrameDataBytes + 1).empty());
  // The largest frame still carries its length exactly.
  const Bytes largest = EncodeHostFrame(0x83, 0, big.data(), kMaxFrameDataBytes);
  // The length is data plus six, so 0xFFFF here means that the limit sits exactly where the
  // two-byte field is full. 0xFF needs no escape, which is why both length bytes can be read at
  // fixed positions. The assertion must come first, because an empty result has nothing to index.
  ASSERT_FALSE(largest.empty());
  EXPECT_EQ(largest[1], 0xFF);
  EXPECT_EQ(largest[2], 0xFF);
}

// Byte 2 of a report marks the chunk's place: 0x00 opens a frame of several chunks, 0x80 continues
// it and 0xFF ends it. A frame that fits one report carries just 0xFF. The lengths lie on both
// sides of a boundary: 120 must give two full reports with no empty third, while 121 adds a third
// with one byte.
TEST(HostFrameTest, CutsFramesIntoReportsOfSixtyBytes) {
  struct Case {
    int length;
    std::vector<std::pair<uint8_t, uint8_t>> flagAndLength;
  } cases[] = {
      {60, {{0xFF, 60}}},
      {61, {{0x00, 60}, {0xFF, 1}}},
      {120, {{0x00, 60}, {0xFF, 60}}},
      {121, {{0x00, 60}, {0x80, 60}, {0xFF, 1}}},
  };
  for (const Case& c : cases) {
    Bytes escaped(static_cast<size_t>(c.length));
    // No value is zero, so a data byte cannot pass for padding, and no value repeats within a
    // frame, so lost or swapped bytes show up. The run includes 0x11 and 0x13, which must come
    // through as they are: the input counts as already escaped.
    for (int i = 0; i < c.length; ++i) escaped[i] = static_cast<uint8_t>(i + 1);
    const std::vector<Report> reports = ChunkHostFrame(0x28, escaped);
    // This has to stop the test, because the loop below indexes the expected pairs by report
    // number.
    ASSERT_EQ(reports.size(), c.flagAndLength.size()) << c.length;
    Bytes joined;
    for (size_t r = 0; r < reports.size(); ++r) {
      const Report& report = reports[r];
      EXPECT_EQ(report[0], 0);
      EXPECT_EQ(report[1], 0x28);
      EXPECT_EQ(report[2], c.flagAndLength[r].first) << c.length << " report " << r;
      EXPECT_EQ(report[3], c.flagAndLength[r].second) << c.length << " report " << r;
      // Byte 3 says how many bytes after the four-byte header belong to the frame. Joining just
      // those must restore the input, and whatever follows them must be zero.
      joined.insert(joined.end(), report.begin() + 4, report.begin() + 4 + report[3]);
      for (int i = 4 + report[3]; i < 64; ++i) EXPECT_EQ(report[i], 0) << c.length;
    }
    EXPECT_EQ(joined, escaped);
  }
}

TEST(HostMonitorTest, SendsTheReadRequestInOneReport) {
  ScriptedPort port;
  ManualClock clock;
  HostMonitor monitor(port, clock);
  const uint8_t tag = 0x03;
  ASSERT_TRUE(monitor.SendHostFrame(0x30, 0xA1A26000, &tag, 1, 0x02).ok());
  ASSERT_EQ(port.written.size(), 1u);
  // The count 0x0B covers the eleven frame bytes after the header. In the second frame below it is
  // 0x0E, because chunk counts are taken after escaping while the frame's own length field, 0x08
  // there, is taken before.
  EXPECT_EQ(port.written[0], ReportOf({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00,
                                       0x60, 0xA2, 0xA1, 0x03, 0x9D}));

  // Emptied so that index 0 below is the second frame.
  port.written.clear();
  const uint8_t pair[2] = {0x11, 0x13};
  ASSERT_TRUE(monitor.SendHostFrame(0x30, 0xA1C02800, pair, 2, 0x83).ok());
  ASSERT_EQ(port.written.size(), 1u);
  EXPECT_EQ(port.written[0], ReportOf({0x00, 0x30, 0xFF, 0x0E, 0xAD, 0x00, 0x08, 0xFF, 0x83, 0x00,
                                       0x28, 0xC0, 0xA1, 0x5C, 0xEE, 0x5C, 0xEC, 0x37}));
}

TEST(HostMonitorTest, StopsAtTheFirstRefusedReport) {
  ScriptedPort port;
  // Call numbers start at 0, so the second report is refused. The port counts that call but does
  // not record the report, hence two calls and one written report below; a third call would mean
  // that sending went on after the refusal.
  port.failWriteAt = 1;
  ManualClock clock;
  HostMonitor monitor(port, clock);
  const Bytes data(150, 0x00);  // 160 escaped bytes: three reports
  const Status refused = monitor.SendHostFrame(0x20, 0xA1C02800, data.data(), 150, 0x83);
  EXPECT_EQ(port.writeCalls, 2);
  EXPECT_EQ(port.written.size(), 1u);
  // The port's kind goes on; the words say which report.
  EXPECT_EQ(refused.kind(), ErrorKind::kTimedOut);
  EXPECT_NE(refused.message().find("report 2 of 3"), std::string::npos) << refused.message();

  // Four bytes from a null pointer cannot be framed, so the port must not be called at all. The
  // call count staying at 2 shows it.
  const Status unframed = monitor.SendHostFrame(0x30, 0, nullptr, 4, 0x83);
  EXPECT_EQ(port.writeCalls, 2);
  EXPECT_EQ(unframed.kind(), ErrorKind::kBadInput);
  EXPECT_NE(unframed.message().find("cannot frame"), std::string::npos);
}

// A reply's length counts tag, value and checksum before escaping, so 3, 4 and 6 stand for values
// of one, two and four bytes, low byte first. The checksum starts from 0xFF: FF^03^01^00^56^58 =
// F3. The rows with length 2, 5 and 7 carry a matching checksum, so the length alone rejects them.
// 0x0106 would pass as 6 if its high byte were ignored.
TEST(HostReplyTest, DecodesGoodRepliesAndRejectsBadOnes) {
  struct Case {
    const char* name;
    int length;
    Bytes body;  // escaped, as on the wire
    ReplyStatus status;
    uint8_t tag;
    int size;
    uint32_t value;
  } cases[] = {
      {"word answer", 6, {0x03, 0x01, 0x00, 0x56, 0x58, 0xF3}, ReplyStatus::kOk, 3, 4, 0x58560001},
      {"event", 6, {0x00, 0xF0, 0x00, 0x00, 0x00, 0x0F}, ReplyStatus::kOk, 0, 4, 0xF0},
      {"one byte", 3, {0x03, 0x7A, 0x86}, ReplyStatus::kOk, 3, 1, 0x7A},
      {"two bytes", 4, {0x03, 0x34, 0x12, 0xDA}, ReplyStatus::kOk, 3, 2, 0x1234},
      {"escaped value", 6, {0x03, 0x5C, 0xEE, 0x5C, 0xEC, 0x5C, 0xA3, 0x00, 0xA2}, ReplyStatus::kOk,
       3, 4, 0x005C1311},
      {"escaped checksum", 3, {0x03, 0xA0, 0x5C, 0xA3}, ReplyStatus::kOk, 3, 1, 0xA0},
      {"three-byte value", 5, {0x03, 0x01, 0x02, 0x03, 0xFC}, ReplyStatus::kBadLength, 0, 0, 0},
      {"length 2", 2, {0x03, 0xFC}, ReplyStatus::kBadLength, 0, 0, 0},
      {"length 0", 0, {}, ReplyStatus::kBadLength, 0, 0, 0},
      {"length 7", 7, {0x03, 0, 0, 0, 0, 0, 0xFC}, ReplyStatus::kTooLong, 0, 0, 0},
      {"length 0x0106", 0x0106, {0x03, 0x01, 0x00, 0x56, 0x58, 0xF3}, ReplyStatus::kTooLong, 0, 0, 0},
      {"escape then 00", 6, {0x03, 0x5C, 0x00, 0x00, 0x00, 0x00, 0xFC}, ReplyStatus::kBadEscape, 0, 0,
       0},
      {"bad checksum", 6, {0x03, 0x01, 0x00, 0x56, 0x58, 0xF4}, ReplyStatus::kBadChecksum, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting values that no good row expects, so a field left unset is noticed on success and an
    // overwritten tag on failure.
    HostReply reply{0xEE, -1, 0xDEADBEEF};
    EXPECT_EQ(DecodeHostReply(ReplyReport(c.length, c.body), reply), c.status) << c.name;
    if (c.status == ReplyStatus::kOk) {
      EXPECT_EQ(reply.tag, c.tag) << c.name;
      EXPECT_EQ(reply.valueSize, c.size) << c.name;
      EXPECT_EQ(reply.value, c.value) << c.name;
    } else {
      EXPECT_EQ(reply.tag, 0xEE) << c.name << ": reply touched on failure";
    }
  }
}

// Bytes 5 and 6, the length, are the part before the body that has to stay intact. The checksum F3
// still matches with 0x42 in byte 7, so its starting value 0xFF is a constant and is not taken
// from the report.
TEST(HostReplyTest, IgnoresReportHeaderAndFlowByte) {
  Report report = ReplyReport(6, {0x03, 0x01, 0x00, 0x56, 0x58, 0xF3});
  report[0] = 0x7E;
  report[1] = 0x11;
  report[2] = 0x00;
  report[3] = 0x99;
  report[4] = 0x00;
  report[7] = 0x42;
  HostReply reply;
  ASSERT_EQ(DecodeHostReply(report, reply), ReplyStatus::kOk);
  EXPECT_EQ(reply.value, 0x58560001u);
}

TEST(HostMonitorTest, ReadHostReplyReportsWhyItFailed) {
  ScriptedPort port;
  ManualClock clock;
  HostMonitor monitor(port, clock);
  // The right checksum is F3, so this frame differs from a good one in its last byte alone.
  port.input.push_back(ReplyReport(6, {0x03, 0x01, 0x00, 0x56, 0x58, 0xF4}));
  uint32_t value = 7;
  int size = 7;
  uint8_t tag = 7;
  const Status garbled = monitor.ReadHostReply(value, size, tag);
  EXPECT_EQ(garbled.kind(), ErrorKind::kBadReply);
  EXPECT_NE(garbled.message().find("checksum"), std::string::npos) << garbled.message();
  EXPECT_EQ(value, 7u);
  // The script is empty now and the port fails without any words, so the text about a time-out has
  // to come from the monitor.
  const Status missing = monitor.ReadHostReply(value, size, tag);
  EXPECT_EQ(missing.kind(), ErrorKind::kTimedOut);
  EXPECT_NE(missing.message().find("time-out"), std::string::npos) << missing.message();

  // The same monitor must decode a good reply after two failures, and here all three outputs are
  // set.
  port.input.push_back(ReplyReport(4, {0x03, 0x34, 0x12, 0xDA}));
  ASSERT_TRUE(monitor.ReadHostReply(value, size, tag).ok());
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(tag, 3);
}

// Frames that decode but are not the awaited event 0xF0.
std::vector<Report> OtherFrames(int count) {
  // Each entry misses the event in one respect: the value, the tag or the value size. A match
  // therefore needs tag 0, four bytes and the awaited number together.
  const Report others[] = {
      EventReport(0xF1),
      ReplyReport(6, {0x03, 0xF0, 0x00, 0x00, 0x00, 0x0C}),  // an answer carrying F0
      ReplyReport(4, {0x00, 0xF0, 0x00, 0x0F}),              // a two-byte F0
  };
  std::vector<Report> frames;
  for (int i = 0; i < count; ++i) frames.push_back(others[i % 3]);
  return frames;
}

// The limit is one read plus 500 retries, so an event behind 500 others is still found and one
// behind 501 stays unread. A pause of 100 ms lies between reads, with none after the last: 501
// reads take 500 pauses, or 50000 ms, which is short of the wait's 60 s limit.
TEST(HostMonitorTest, WaitHostEventSkipsOtherFramesUpToItsLimit) {
  struct Case {
    const char* name;
    int others;
    bool eventAfter;
    bool expected;
    int reads;
  } cases[] = {
      {"at once", 0, true, true, 1},
      {"after 3 others", 3, true, true, 4},
      {"after 500 others", 500, true, true, 501},
      {"after 501 others", 501, true, false, 501},
      {"never, link then silent", 2, false, false, 3},
  };
  for (const Case& c : cases) {
    ScriptedPort port;
    ManualClock clock;
    HostMonitor monitor(port, clock);
    for (const Report& r : OtherFrames(c.others)) port.input.push_back(r);
    if (c.eventAfter) port.input.push_back(EventReport(0xF0));
    const Status waited = monitor.WaitHostEvent(0xF0);
    EXPECT_EQ(waited.ok(), c.expected) << c.name;
    EXPECT_EQ(port.readCalls, c.reads) << c.name;
    EXPECT_EQ(clock.Elapsed(), 100u * static_cast<uint64_t>(c.reads - 1)) << c.name;
    if (!c.expected) {
      EXPECT_NE(waited.message().find("event 0xF0"), std::string::npos) << waited.message();
    }
  }
}

TEST(HostMonitorTest, WaitHostEventGivesUpAtOnceOnAFailedOrUndecodableRead) {
  {
    ScriptedPort port;
    ManualClock clock;
    HostMonitor monitor(port, clock);
    // The awaited event is queued although the first read fails. A retry would find it, so one
    // read and no elapsed time show that the wait ended on the failure.
    port.failReadAt = 0;
    port.input.push_back(EventReport(0xF3));
    const Status waited = monitor.WaitHostEvent(0xF3);
    EXPECT_EQ(port.readCalls, 1);
    EXPECT_EQ(clock.Elapsed(), 0u);
    EXPECT_EQ(waited, Status(ErrorKind::kTimedOut,
                             "waiting for event 0xF3: no report (time-out or link closed)"));
  }
  {
    ScriptedPort port;
    ManualClock clock;
    HostMonitor monitor(port, clock);
    for (const Report& r : OtherFrames(2)) port.input.push_back(r);
    // After 0x5C only EE, EC or A3 can follow; 00 cannot be undone. Unlike a foreign frame that
    // decodes, this one ends the wait on the third read, and the good event behind it stays in the
    // queue.
    port.input.push_back(ReplyReport(6, {0x00, 0x5C, 0x00, 0x00, 0x00, 0x00, 0x0F}));
    port.input.push_back(EventReport(0xF0));
    const Status waited = monitor.WaitHostEvent(0xF0);
    EXPECT_EQ(port.readCalls, 3);
    EXPECT_EQ(waited.kind(), ErrorKind::kBadReply);
    EXPECT_NE(waited.message().find("invalid escape"), std::string::npos) << waited.message();
  }
}

// The upper 16 bits decide and the lower 16 are ignored: 0x58561234 passes like 0x58560000, while
// 0x00005856 has the number in the wrong half. The leading 8 is not optional everywhere: both
// 0x8809 and 0x0809 are taken, but 0x0808 is refused where 0x8808 is accepted.
TEST(ChipTableTest, AcceptsChipsForTheirFamilies) {
  constexpr uint8_t k08 = kFamilyBase08000000;
  constexpr uint8_t k02 = kFamilyBase02000000;
  struct Case {
    uint32_t id;
    bool with08;
    bool with02;
  } cases[] = {
      {0x58560000, true, true},   {0x58561234, true, true},   {0x88090000, true, false},
      {0x0809FFFF, true, false},  {0x88060000, false, true},  {0x88080000, false, true},
      {0x880A0001, false, true},  {0x88070000, false, false}, {0x00005856, false, false},
      {0x00000000, false, false}, {0x08080000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsChipSupported(c.id, k08), c.with08) << std::hex << c.id;
    EXPECT_EQ(IsChipSupported(c.id, k02), c.with02) << std::hex << c.id;
  }
}

Report WordAnswer(uint32_t word) { return testing::ValueReport(0x03, word); }

// The family affects the verdict, not the request, which is the same tag 3 read of 0xA1A26000 for
// both. A refused chip has still been read, so its word stays available from the monitor.
TEST(HostMonitorTest, CheckChipFamilyReadsTheIdentificationWord) {
  struct Case {
    uint32_t id;
    uint8_t family;
    bool accepted;
  } cases[] = {
      {0x58561234, kFamilyBase02000000, true},
      {0x08090000, kFamilyBase08000000, true},
      {0x88080000, kFamilyBase08000000, false},
      {0x5C111300, kFamilyBase08000000, false},  // escapes in the answer
  };
  for (const Case& c : cases) {
    ScriptedPort port;
    ManualClock clock;
    HostMonitor monitor(port, clock);
    port.input.push_back(WordAnswer(c.id));
    const Status checked = monitor.CheckChipFamily(c.family);
    EXPECT_EQ(checked.ok(), c.accepted) << std::hex << c.id;
    ASSERT_EQ(port.written.size(), 1u);
    EXPECT_EQ(port.written[0], ReportOf({0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02,
                                         0x00, 0x60, 0xA2, 0xA1, 0x03, 0x9D}));
    EXPECT_TRUE(monitor.ChipIdRead());
    EXPECT_EQ(monitor.ChipIdWord(), c.id);
    if (!c.accepted) {
      EXPECT_EQ(checked.kind(), ErrorKind::kRefused);
      EXPECT_NE(checked.message().find("cannot take"), std::string::npos) << checked.message();
    }
  }
}

// Where a good answer is queued behind the bad report, a second read would succeed; at most one
// read shows that there is no retry. An event is an error here, whereas ReadMemoryWords sets it
// aside. The caller's value must survive each failure.
TEST(HostMonitorTest, ReadTargetWordFailsOnAnythingButAWordAnswer) {
  struct Case {
    const char* name;
    std::vector<Report> input;
    int failWriteAt;
    const char* reason;
  } cases[] = {
      {"event instead of answer", {EventReport(0x58560000), WordAnswer(0x58560000)}, -1, "tag 0"},
      {"short answer", {ReplyReport(4, {0x03, 0x56, 0x58, 0xF2}), WordAnswer(1)}, -1, "2-byte"},
      {"no answer", {}, -1, "time-out"},
      {"request refused", {WordAnswer(0x58560000)}, 0, "not accepted"},
  };
  for (const Case& c : cases) {
    ScriptedPort port;
    ManualClock clock;
    HostMonitor monitor(port, clock);
    port.failWriteAt = c.failWriteAt;
    for (const Report& r : c.input) port.input.push_back(r);
    uint32_t value = 0x1234;
    const Status read = monitor.ReadTargetWord(kChipIdAddress, value);
    EXPECT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(value, 0x1234u) << c.name;
    EXPECT_LE(port.readCalls, 1) << c.name;
    EXPECT_NE(read.message().find(c.reason), std::string::npos) << c.name << ": " << read.message();
    EXPECT_NE(read.message().find("0xA1A26000"), std::string::npos) << read.message();
  }
}

TEST(HostMonitorTest, UnreadableChipIsRejectedAndSaysSo) {
  ScriptedPort port;
  ManualClock clock;
  HostMonitor monitor(port, clock);
  port.input.push_back(WordAnswer(0x58560000));
  // The first check has to succeed so that there is an identification to lose. The failed second
  // check must clear it, or ChipIdRead would go on vouching for the earlier word.
  ASSERT_TRUE(monitor.CheckChipFamily(kFamilyBase08000000).ok());
  port.input.push_back(EventReport(0x58560000));
  const Status checked = monitor.CheckChipFamily(kFamilyBase08000000);
  EXPECT_EQ(checked.kind(), ErrorKind::kBadReply);
  EXPECT_FALSE(monitor.ChipIdRead());
  // `rfind` with position 0 matches at the start alone, so this is a prefix test.
  EXPECT_EQ(checked.message().rfind("chip identification: reading 0xA1A26000", 0), 0u)
      << checked.message();
}


// A port whose reads each take `ms` of the clock and then bring the next scripted report; when
// the script runs out, reads time out after their limit. It tells why a read failed, as the link
// does.
class SlowPort final : public ScriptedPort {
 public:
  // The clock is held by reference and must outlive the port. This override keeps no count in
  // `readCalls` and ignores `failReadAt`, so tests using it check `limits` and the clock instead.
  SlowPort(ManualClock& clock, uint32_t ms) : clock_(clock), ms_(ms) {}
  Status ReadReport(Report& report, uint32_t limitMs) override {
    limits.push_back(limitMs);
    // 20000 ms plays the link's own time-out; the caller's limit can shorten a read but not
    // lengthen it.
    const uint32_t wait = std::min<uint32_t>(limitMs, 20000);
    // A report that would arrive after the limit stays queued, and the clock moves by the limit,
    // not by the full `ms_`.
    if (input.empty() || ms_ > wait) {
      clock_.Advance(wait);
      return {ErrorKind::kTimedOut, "read: no report within " + std::to_string(wait) + " ms"};
    }
    clock_.Advance(ms_);
    report = input.front();
    input.pop_front();
    return Status::Ok();
  }

 private:
  ManualClock& clock_;
  uint32_t ms_;
};

TEST(HostMonitorTest, OneEventWaitEndsWithinSixtySecondsHoweverManyOtherEventsArrive) {
  // A foreign event every 15 s used to restart the wait up to 500 times: about two hours.
  ManualClock clock;
  SlowPort port(clock, 15000);
  HostMonitor monitor(port, clock);
  // Far more events than a minute can take, so the deadline must end the wait, not an empty
  // script.
  for (int i = 0; i < 500; ++i) port.input.push_back(EventReport(0xF1));
  const Status waited = monitor.WaitHostEvent(0xF0);
  EXPECT_LE(clock.Elapsed(), 60000u + 100u);
  // The last read was told how much of the minute was left, not the link's whole time-out.
  EXPECT_EQ(waited, Status(ErrorKind::kTimedOut,
                           "waiting for event 0xF0: read: no report within 14700 ms"));
  // Three reads of 15000 ms, each followed by a 100 ms pause, use 45300 ms and leave 14700 of the
  // 60000. The next event would need 15000, so the fourth read times out at the deadline.
  EXPECT_EQ(port.limits.back(), 14700u);

  // A chip that falls silent after one foreign event: the link's own time-out ends the wait.
  ManualClock clock2;
  SlowPort quiet(clock2, 15000);
  HostMonitor monitor2(quiet, clock2);
  quiet.input.push_back(EventReport(0xF1));
  const Status waited2 = monitor2.WaitHostEvent(0xF0);
  // After the first event 44900 ms of the minute remain, more than the port's 20000, so the
  // shorter limit ends the wait at 35100 ms.
  EXPECT_EQ(clock2.Elapsed(), 15000u + 100u + 20000u);
  EXPECT_EQ(waited2.message(), "waiting for event 0xF0: read: no report within 20000 ms");
}

// Events and answers arrive mixed. The read must match answers to words in order while it holds
// back the events, since a dropped F0 would leave the later wait with nothing to find.
TEST(HostMonitorTest, EventsMetByAMemoryReadAreKeptForTheNextEventWait) {
  ScriptedPort port;
  ManualClock clock;
  HostMonitor monitor(port, clock);
  port.input.push_back(EventReport(0xF1));
  port.input.push_back(testing::ValueReport(0x03, 0x00000002));
  port.input.push_back(EventReport(0xF0));
  port.input.push_back(testing::ValueReport(0x03, 0x00010000));
  uint32_t words[2] = {};
  const Status read = monitor.ReadMemoryWords(0x81C02790, 2, words);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 0x10000u);
  // Both read requests go out before any answer is read, byte for byte: report 0, channel 0x30,
  // one chunk of 11 frame bytes.
  ASSERT_EQ(port.written.size(), 2u);
  const Bytes first = {0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02,
                       0x90, 0x27, 0xC0, 0x81, 0x03, 0x08};
  const Bytes second = {0x00, 0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02,
                        0x94, 0x27, 0xC0, 0x81, 0x03, 0x0C};
  // Fifteen bytes are the four-byte report header and the eleven frame bytes. The second request
  // differs in the address, four higher, and so in the checksum, 0C instead of 08.
  EXPECT_EQ(Bytes(port.written[0].begin(), port.written[0].begin() + 15), first);
  EXPECT_EQ(Bytes(port.written[1].begin(), port.written[1].begin() + 15), second);
  // The two events come out of the wait in their order, without reading again: F1 is skipped
  // with its pause, F0 ends the wait.
  EXPECT_TRUE(monitor.WaitHostEvent(0xF0).ok());
  // Four reads were already made by the memory read, so the unchanged count proves that the wait
  // was served from the held events. The single pause on the clock belongs to the skipped F1.
  EXPECT_EQ(port.readCalls, 4);
  EXPECT_EQ(clock.Elapsed(), HostMonitor::kEventRetrySleepMs);

  // A chip that answers a memory read with anything but an answer or an event, or with more
  // events than any chip sends, fails the read.
  struct Case {
    const char* name;
    std::vector<Report> input;
    const char* reason;
  } cases[] = {
      {"another tag", {testing::ValueReport(0x07, 1)}, "answered with tag 7"},
      {"too many events", std::vector<Report>(HostMonitor::kMaxHeldEvents + 1, EventReport(0xF1)),
       "more than 64 events arrived before the answer"},
  };
  for (const Case& c : cases) {
    ScriptedPort p;
    // A new monitor for each case, so that events held in one case do not count towards the limit
    // in the next. The second case sends one event more than may be held.
    HostMonitor m(p, clock);
    for (const Report& r : c.input) p.input.push_back(r);
    const Status failed = m.ReadMemoryWords(0x81C02790, 1, words);
    EXPECT_EQ(failed.kind(), ErrorKind::kBadReply) << c.name;
    EXPECT_NE(failed.message().find(c.reason), std::string::npos) << c.name << ": " << failed.message();
  }
}

// This port gives a reason, unlike ScriptedPort, and the monitor must pass it on behind the
// address instead of putting its own wording in its place.
TEST(HostMonitorTest, AFailedReadSaysWhatTheLinkSaid) {
  ManualClock clock;
  SlowPort port(clock, 0);
  HostMonitor monitor(port, clock);
  uint32_t word = 0;
  EXPECT_EQ(monitor.ReadTargetWord(kChipIdAddress, word),
            Status(ErrorKind::kTimedOut, "reading 0xA1A26000: read: no report within 20000 ms"));
}

}  // namespace
}  // namespace veltisp::btflash
