// The emulated controller playing back a capture: the captures below are written out line by line
// as veltisp-cli --capture writes them, and the answers and stop messages are checked byte for
// byte.
#include "emu/recording.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emu/controller_model.h"
#include "tests/emu/report_literal.h"
#include "tests/support/run.h"

namespace veltisp::emu {
namespace {

// A capture line: the direction and the report's first bytes, the rest zero, as the tool writes it.
std::string Line(char direction, const Report& r) {
  std::string line(1, direction);
  static const char* digits = "0123456789ABCDEF";
  for (uint8_t b : r) {
    line += ' ';
    line += digits[b >> 4];
    line += digits[b & 15];
  }
  return line + "\n";
}

// A write of 00 00 00 00 to the first command slot (whatever it is, the replay only compares).
const Report kSlotWrite = R({0x00, 0x30, 0xFF, 0x0F, 0xAD, 0x00, 0x0B, 0xFF, 0x83, 0x90, 0x27, 0xC0,
                             0x81, 0x00, 0x00, 0x00, 0x00, 0xC3});
const Report kClosing = R({0x00, 0xAB, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00});

// The conversation: identification read and its answer with an event, a write nobody answered,
// the closing packet (number 7).
const std::string kCapture = Line('>', kIdRead) + Line('<', kIdAnswer) + Line('<', kEventF0) +
                             Line('>', kSlotWrite) + Line('>', kClosing);

ControllerModel Replaying(const std::string& text) {
  auto recording = std::make_shared<Recording>();
  const std::string problem = ParseRecording(text, *recording);
  EXPECT_EQ(problem, "");
  ControllerConfig config;
  config.replay = recording;
  ControllerModel model(config);
  model.BeginSession();
  return model;
}

std::vector<Report> AnswersTo(ControllerModel& m, const Report& r) {
  return m.OnOutputReport(r.data(), r.size());
}

TEST(Replay, AnswersEachReportWithWhatTheToolReadAfterItInTheRecording) {
  ControllerModel m = Replaying(kCapture);
  EXPECT_EQ(AnswersTo(m, kIdRead), (std::vector<Report>{kIdAnswer, kEventF0}));
  EXPECT_TRUE(AnswersTo(m, kSlotWrite).empty());
  EXPECT_TRUE(AnswersTo(m, kClosing).empty());
  const ControllerStats& s = m.Stats();
  EXPECT_EQ(s.replayed_outputs, 3u);
  EXPECT_EQ(s.replay_divergence, "");
  EXPECT_TRUE(s.replay_finished);
  EXPECT_TRUE(s.session_ended);
  EXPECT_EQ(s.closing_packet_number, 7u);
  EXPECT_EQ(s.input_reports, 2u);
  EXPECT_FALSE(s.unplug_requested);
}

TEST(Replay, StopsAtTheFirstReportTheRecordingDoesNotHoldAndSaysWhere) {
  Report changed = kSlotWrite;
  changed[13] = 0x01;  // one data byte of the write
  std::string zeros;
  for (int i = 18; i < 64; ++i) zeros += " 00";
  struct Case {
    const char* what;
    std::vector<Report> sent;
    std::string said;
  } cases[] = {
      {"one byte changed", {kIdRead, changed},
       "report 2 the tool wrote differs from the recording (line 4) from byte 13: expected 00 30 FF "
       "0F AD 00 0B FF 83 90 27 C0 81 00 00 00 00 C3" + zeros +
           ", received 00 30 FF 0F AD 00 0B FF 83 90 27 C0 81 01 00 00 00 C3" + zeros},
      {"one report too many", {kIdRead, kSlotWrite, kClosing, kIdRead},
       "report 4 the tool wrote is not in the recording, which ends after 3 reports written; "
       "received 00 30 FF 0B AD 00 07 FF 02 00 60 A2 A1 03 9D"},
  };
  for (const Case& c : cases) {
    ControllerModel m = Replaying(kCapture);
    for (const Report& r : c.sent) AnswersTo(m, r);
    EXPECT_EQ(m.Stats().replay_divergence.substr(0, c.said.size()), c.said) << c.what;
    EXPECT_EQ(m.Stats().replayed_outputs, c.sent.size() - 1) << c.what;
  }
  // After the difference the recording answers nothing, even a report it holds; the closing
  // packet still ends the session.
  ControllerModel m = Replaying(kCapture);
  EXPECT_TRUE(AnswersTo(m, kSlotWrite).empty());
  EXPECT_NE(m.Stats().replay_divergence.find("report 1 the tool wrote differs"), std::string::npos);
  EXPECT_TRUE(AnswersTo(m, kIdRead).empty());
  AnswersTo(m, kClosing);
  EXPECT_TRUE(m.Stats().session_ended);
  EXPECT_EQ(m.Stats().replayed_outputs, 0u);
}

TEST(Replay, AGoneInTheRecordingPullsTheControllerOutThere) {
  ControllerModel m = Replaying(Line('>', kIdRead) + Line('<', kIdAnswer) + "! gone\n");
  EXPECT_EQ(AnswersTo(m, kIdRead), std::vector<Report>{kIdAnswer});
  EXPECT_TRUE(m.Stats().unplug_requested);
  EXPECT_TRUE(m.Stats().replay_finished);
  // A report after the unplug (the tool tried again) is one the recording does not hold.
  m.BeginSession();
  EXPECT_TRUE(AnswersTo(m, kIdRead).empty());
  EXPECT_NE(m.Stats().replay_divergence.find(
                "report 2 the tool wrote is not in the recording, which ends after 1 report written"),
            std::string::npos)
      << m.Stats().replay_divergence;
}

TEST(Replay, ACaptureThatIsNotOneIsRefusedWithItsLine) {
  const std::string id = Line('>', kIdRead);
  struct Case {
    std::string text;
    std::string said;
  } cases[] = {
      {id + "> 00 30 FF\n", "line 2 of the capture is not a report"},
      {id + id.substr(0, id.size() - 4) + " 0G\n", "line 2 of the capture is not a report"},
      {"# comment\n\n" + id + "= " + id.substr(2), "line 4 of the capture is not a report"},
      {"# nothing written\n! gone\n", "the capture holds no report the tool wrote"},
      {"", "the capture holds no report the tool wrote"},
  };
  for (const Case& c : cases) {
    Recording recording;
    EXPECT_EQ(ParseRecording(c.text, recording).substr(0, c.said.size()), c.said) << c.text;
  }
  // Comments, blank lines and Windows line ends are taken.
  Recording recording;
  const std::string crlf = id.substr(0, id.size() - 1) + "\r\n";
  EXPECT_EQ(ParseRecording("# from a user\r\n\r\n" + crlf + Line('<', kIdAnswer), recording), "");
  ASSERT_EQ(recording.steps.size(), 2u);
  EXPECT_EQ(recording.steps[0].line, 3u);
  EXPECT_EQ(recording.steps[0].bytes, kIdRead);
  EXPECT_EQ(recording.steps[1].kind, RecordedStep::Kind::kRead);
  EXPECT_EQ(recording.steps[1].line, 4u);
}


TEST(Replay, LinesOutOfOrderAreRefusedWhereTheyStart) {
  // Each report read answers what was written before it; a word read's answer carries the read's
  // tag (0x03 in kIdRead and kIdAnswer).
  const std::string idRead = Line('>', kIdRead), idAnswer = Line('<', kIdAnswer);
  struct Case {
    const char* what;
    std::string text;
    std::string said;  // empty: taken
  } cases[] = {
      {"answer before the first write", idAnswer + idRead,
       "line 1 of the capture is a report read before any report written"},
      {"answer moved above its read", idRead + idAnswer + Line('>', kSlotWrite) + idAnswer + idRead,
       "line 4 of the capture answers a read (tag 0x03) that was not written before it"},
      {"answer after an unplug", idRead + "! gone\n" + idAnswer,
       "line 3 of the capture is a report read before any report written"},
      // A read that timed out and was written again, answered late twice, events in between.
      {"late answers to a read written twice", idRead + idRead + Line('<', kEventF0) + idAnswer + idAnswer, ""},
      {"an event after any write", Line('>', kSlotWrite) + Line('<', kEventF1), ""},
  };
  for (const Case& c : cases) {
    Recording recording;
    const std::string problem = ParseRecording(c.text, recording);
    EXPECT_EQ(problem.substr(0, c.said.size()), c.said) << c.what;
    EXPECT_EQ(problem.empty(), c.said.empty()) << c.what << ": " << problem;
  }
}

TEST(Replay, AnAnswerEditedInTheCaptureIsBlamedOnTheCaptureNotTheTool) {
  struct Case {
    const char* what;
    Report answer;
    std::string why;
  } cases[] = {
      // The identification word changed from 0x58560000 to 0x59560000, the checksum kept (0xF2).
      {"value edited", R({0x00, 0x30, 0xFF, 0x0A, 0xAD, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x00, 0x56, 0x59, 0xF2}),
       "checksum 0xF2, expected 0xF3"},
      {"start byte edited", R({0x00, 0x30, 0xFF, 0x0A, 0xAE, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x00, 0x56, 0x58, 0xF2}),
       "start byte 0xAE"},
      {"length edited", R({0x00, 0x30, 0xFF, 0x0A, 0xAD, 0x00, 0x05, 0xFF, 0x03, 0x00, 0x00, 0x56, 0x58, 0xF2}),
       "length field 5 for 10 bytes"},
  };
  for (const Case& c : cases) {
    ControllerModel m = Replaying(Line('>', kIdRead) + Line('<', c.answer) + Line('>', kSlotWrite));
    EXPECT_EQ(AnswersTo(m, kIdRead), std::vector<Report>{c.answer}) << c.what;
    // The tool, given another chip, lets go instead of writing the recorded slot write.
    AnswersTo(m, kClosing);
    const std::string said = "the capture was changed at line 2 (an answer the chip cannot send: " + c.why +
                             "), not the tool: after it, report 2 the tool wrote differs from the recording "
                             "(line 3) from byte 1";
    EXPECT_EQ(m.Stats().replay_divergence.substr(0, said.size()), said) << c.what;
    EXPECT_EQ(m.Stats().replay_changed_line, 2u) << c.what;
  }
  // The chip's own answers pass the check, so a difference after them is the tool's.
  for (const Report& r : {kIdAnswer, kEventF0, kEventF1, kEventF3}) EXPECT_EQ(WhyNotAChipAnswer(r), "");
  ControllerModel m = Replaying(kCapture);
  AnswersTo(m, kIdRead);
  AnswersTo(m, kClosing);
  EXPECT_EQ(m.Stats().replay_changed_line, 0u);
  EXPECT_EQ(m.Stats().replay_divergence.rfind("report 2 the tool wrote differs", 0), 0u);
}

TEST(Replay, TheWritersVersionIsNamedWhenItIsNotTheEmulators) {
  const std::string head = "# veltisp 1.4.0, an update started at 2026-01-02T03:04:05Z\n";
  struct Case {
    std::string text;
    std::string note;
  } cases[] = {
      {head + kCapture, ""},
      {kCapture, ""},  // a --capture file names no version
      {head + kCapture + "# veltisp 9.9.9, an update started at 2026-01-02T03:04:06Z\n", ""},
  };
  for (const Case& c : cases) {
    Recording recording;
    ASSERT_EQ(ParseRecording(c.text, recording), "");
    EXPECT_EQ(VersionNote(recording, "1.4.0"), c.note) << c.text;
  }
  Recording recording;
  ASSERT_EQ(ParseRecording(head + kCapture, recording), "");
  EXPECT_EQ(recording.writer_version, "1.4.0");
  EXPECT_EQ(VersionNote(recording, "1.5.0"),
            "the capture was written by veltisp 1.4.0, this is veltisp-emu 1.5.0: a difference may come "
            "from the versions");
}

// Writes `text` gzip-compressed into `path`.
void WriteGzip(const std::filesystem::path& path, const std::string& text) {
  gzFile out = gzopen(path.string().c_str(), "wb1");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Replay, FilesThatAreNoCaptureAreRefusedAtOnceInBoundedMemory) {
  const veltisp::testing::ScratchDir dir("replay");
  // A gzip bomb of comment lines: one member of 1 MiB of text, repeated until the text is over
  // the bound (gzip readers take members one after the other), a few hundred KB on disk.
  std::string comments;
  while (comments.size() < (1u << 20)) comments += "# " + std::string(1021, 'x') + "\n";
  WriteGzip(dir / "member.gz", comments);
  const std::string member = ReadAll(dir / "member.gz");
  std::string bomb;
  for (uint64_t text = 0; text <= kMaxCaptureTextBytes; text += comments.size()) bomb += member;
  WriteAll(dir / "bomb.cap.gz", bomb);
  // A bomb of zeros: one line that never ends.
  WriteGzip(dir / "zeros.cap.gz", std::string(1u << 20, '\0'));
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path path;
    std::string said;
  } cases[] = {
      {dir / "bomb.cap.gz", "holds more than 80 MiB of text, the most a replay reads"},
      {dir / "zeros.cap.gz", "line 1 of " + (dir / "zeros.cap.gz").string() + " is longer than 4096 bytes"},
      {dir / "folder", "is not a regular file"},
      {dir / "absent", "cannot read the capture"},
  };
  for (const Case& c : cases) {
    Recording recording;
    EXPECT_NE(LoadRecording(c.path.string(), recording).find(c.said), std::string::npos) << c.path;
  }
#ifndef _WIN32
  // A FIFO nobody writes to is refused without waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  Recording recording;
  EXPECT_EQ(LoadRecording((dir / "fifo").string(), recording),
            "the capture " + (dir / "fifo").string() + " is not a regular file (a FIFO)");
#endif
}

TEST(Replay, ACaptureCutShortPlaysAsFarAsItGoes) {
  const veltisp::testing::ScratchDir dir("replay");
  Recording whole;
  ASSERT_EQ(ParseRecording(kCapture, whole), "");
  ASSERT_EQ(whole.steps.size(), 5u);
  const std::string lastLine = Line('>', kClosing);
  const std::string cut = kCapture.substr(0, kCapture.size() - lastLine.size() + 40);  // line 5 cut
  struct Case {
    const char* what;
    std::string text;
    size_t steps;
    size_t cut_line;
  } cases[] = {
      {"cut mid-line", cut, 4, 5},
      {"cut after a whole report, before its line feed", kCapture.substr(0, kCapture.size() - 1), 5, 0},
      {"cut mid-comment", kCapture + "# the update ended", 5, 0},
      {"cut in \"! gone\"", kCapture + "! go", 5, 6},
  };
  for (const Case& c : cases) {
    WriteAll(dir / "plain.cap", c.text);
    WriteGzip(dir / "kept.cap.gz", c.text);
    for (const char* name : {"plain.cap", "kept.cap.gz"}) {
      Recording recording;
      ASSERT_EQ(LoadRecording((dir / name).string(), recording), "") << c.what << " " << name;
      EXPECT_EQ(recording.steps.size(), c.steps) << c.what << " " << name;
      EXPECT_EQ(recording.cut_line, c.cut_line) << c.what << " " << name;
      for (size_t i = 0; i < recording.steps.size(); ++i) EXPECT_EQ(recording.steps[i].bytes, whole.steps[i].bytes);
    }
  }
  // A compressed capture whose stream ends early (the program was killed before it closed it).
  WriteGzip(dir / "kept.cap.gz", kCapture);
  const std::string gz = ReadAll(dir / "kept.cap.gz");
  WriteAll(dir / "cut.cap.gz", gz.substr(0, gz.size() - 8));  // without its trailer
  Recording recording;
  ASSERT_EQ(LoadRecording((dir / "cut.cap.gz").string(), recording), "");
  EXPECT_EQ(recording.steps.size(), 5u);
}

}  // namespace
}  // namespace veltisp::emu
