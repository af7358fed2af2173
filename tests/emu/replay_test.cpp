// The emulated controller playing back a capture: the captures below are written out line by line
// as veltisp-cli --capture writes them, and the answers and stop messages are checked byte for
// byte.
#include "emu/recording.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/controller_model.h"
#include "tests/emu/report_literal.h"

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
      {Line('<', kIdAnswer), "the capture holds no report the tool wrote"},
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

}  // namespace
}  // namespace veltisp::emu
