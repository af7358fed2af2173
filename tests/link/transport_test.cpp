// Report transport against a scripted device on the virtual backend. Every time-out runs on a
// ManualClock, so the 20-second waits cost nothing; the threaded cases at the end use real time
// only for the moments a close has to interrupt.
#include "link/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "link/backends.h"
#include "link/hid.h"
#include "virtual_peer.h"

namespace veltisp::link {
namespace {

using testing::DevicePeer;
using testing::TempDir;
using testing::TraceRecorder;
using Bytes = std::vector<uint8_t>;

Bytes ReportBytes(uint8_t first, size_t len = 64) {
  Bytes r(len);
  for (size_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(first + i);
  return r;
}

// One opened virtual controller with its device side accepted, and a transport on it.
template <typename ClockT>
struct Link {
  explicit Link(ClockT& c) : clock(c), backend(MakeVirtualBackend(dir.path(), clock)) {
    peer = std::make_unique<DevicePeer>(dir / "1d79-1234-pad0");
    device = backend->Open(peer->path(), nullptr);
    if (device) peer->Accept();
    transport.Attach(device);
  }
  TempDir dir;
  ClockT& clock;
  std::unique_ptr<HidBackend> backend;
  std::unique_ptr<DevicePeer> peer;
  std::shared_ptr<HidDevice> device;
  ReportTransport transport{clock};
};

struct ReadCase {
  const char* name;
  std::vector<Bytes> sent = {};  // datagrams the device sends before the read
  uint32_t timeoutMs = kReadTimeoutUpdateMs;
  bool presentAtStart = true;
  int dropFlagAt = -1;  // ms after the read starts, -1 never
  int hangUpAt = -1;    // ms after the read starts, 0 before it, -1 never
  uint32_t clockStart = 0;
  bool ok = false;
  const char* trace = "";  // the one trace line expected ("" none)
  uint32_t minElapsed = 0, maxElapsed = 0;
  uint32_t packetCounterAfter = 1;
};

class ReadReportTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadReportTest, Case) {
  const ReadCase& c = GetParam();
  ManualClock clock(c.clockStart);
  Link<ManualClock> link(clock);
  ASSERT_TRUE(link.device);
  link.transport.SetControllerPresent(c.presentAtStart);
  for (const Bytes& d : c.sent) ASSERT_TRUE(link.peer->Send(d));
  const uint32_t start = clock.TickMs();
  if (c.dropFlagAt >= 0) clock.At(start + c.dropFlagAt, [&] { link.transport.SetControllerPresent(false); });
  if (c.hangUpAt == 0) link.peer->Hangup();
  if (c.hangUpAt > 0) clock.At(start + c.hangUpAt, [&] { link.peer->Hangup(); });
  TraceRecorder trace;

  link::Report in;
  in.fill(0xEE);
  const Status read = link.transport.ReadReport(in, c.timeoutMs);
  const bool ok = read.ok();
  const uint32_t elapsed = clock.TickMs() - start;

  EXPECT_EQ(ok, c.ok);
  EXPECT_GE(elapsed, c.minElapsed);
  EXPECT_LE(elapsed, c.maxElapsed);
  if (*c.trace) {
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{c.trace});
  } else {
    EXPECT_TRUE(trace.Lines().empty());
  }
  EXPECT_EQ(link.transport.PacketCounter(), c.packetCounterAfter);
  EXPECT_EQ(link.transport.ReadCounter(), ok ? 1u : 0u);
  EXPECT_EQ(read.message().empty(), ok);
  if (ok) {
    const Bytes& want = c.sent.back();
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 64), Bytes(want.begin(), want.begin() + 64));
  }
  // The buffer is cleared first: past what the device delivered, every byte is 0.
  const size_t filled = ok ? 64 : (c.sent.empty() ? 0 : std::min<size_t>(c.sent.back().size(), 64));
  for (size_t i = filled; i < in.size(); ++i) ASSERT_EQ(in[i], 0) << "byte " << i;
}

constexpr const char* kReadTimeOut = "Time out[Read PENDING]";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReportTest,
    ::testing::Values(
        ReadCase{.name = "FullReport", .sent = {ReportBytes(0)}, .ok = true},
        ReadCase{.name = "EmptyReportsAreReadAgain", .sent = {{}, {}, ReportBytes(7)}, .ok = true},
        ReadCase{.name = "LongDatagramTakesFirst64", .sent = {ReportBytes(1, 70)}, .ok = true},
        ReadCase{.name = "ShortReport",
                 .sent = {ReportBytes(3, 63)},
                 .trace = "Wrong size:63 64",
                 .packetCounterAfter = 2},
        ReadCase{.name = "SilentDuringUpdate",
                 .trace = kReadTimeOut,
                 .minElapsed = 20001,
                 .maxElapsed = 20100},
        ReadCase{.name = "SilentOtherwise",
                 .timeoutMs = kReadTimeoutOtherMs,
                 .trace = kReadTimeOut,
                 .minElapsed = 5001,
                 .maxElapsed = 5100},
        ReadCase{.name = "SilentAcrossTickWrap",
                 .clockStart = 0xFFFFF000u,
                 .trace = kReadTimeOut,
                 .minElapsed = 20001,
                 .maxElapsed = 20100},
        ReadCase{.name = "FlagDropsWhileWaiting",
                 .dropFlagAt = 3000,
                 .trace = kReadTimeOut,
                 .minElapsed = 3000,
                 .maxElapsed = 3100},
        ReadCase{.name = "FlagAlreadyDown", .presentAtStart = false, .trace = kReadTimeOut},
        ReadCase{.name = "FlagDownButReportWaiting",
                 .sent = {ReportBytes(9)},
                 .presentAtStart = false,
                 .ok = true},
        ReadCase{.name = "DeviceHangsUpWhileWaiting",
                 .hangUpAt = 3000,
                 .trace = "GetOverlappedResult error19",
                 .minElapsed = 3000,
                 .maxElapsed = 3100},
        ReadCase{.name = "ReportThenHangUp", .sent = {ReportBytes(5)}, .hangUpAt = 0, .ok = true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// A read that has waited 3 s for a report tells its watcher, with at most how long it will still
// wait, then again each time the whole seconds left go down (what a person reads counts down), and
// tells it once more (0) when a report comes; a quick answer says nothing, and a read that gives up
// leaves the ending to its failure.
TEST(ReadReport, AQuietReadCountsDownToItsWatcherAndSaysWhenReportsCome) {
  struct Case {
    const char* name;
    int answerAt;  // ms after the read starts, -1 never
    std::vector<std::pair<uint32_t, uint32_t>> heard;  // (ms into the read, waitLeftMs)
  } cases[] = {
      {"answered at once", 0, {}},
      {"answered in 2 s", 2000, {}},
      {"answered in 5 s", 5000, {{3000, 17000}, {4000, 16000}, {5000, 0}}},
      {"never answered", -1, {}},
  };
  // Never answered: 17 s left at the 3 s mark, down to the last second.
  for (uint32_t at = 3000; at < kReadTimeoutUpdateMs; at += 1000)
    cases[3].heard.emplace_back(at, kReadTimeoutUpdateMs - at);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Link<ManualClock> link(clock);
    ASSERT_TRUE(link.device);
    link.transport.SetControllerPresent(true);
    const uint32_t start = clock.TickMs();
    std::vector<std::pair<uint32_t, uint32_t>> heard;
    link.transport.SetQuietWatch([&](uint32_t left) { heard.emplace_back(clock.TickMs() - start, left); });
    if (c.answerAt == 0) {
      ASSERT_TRUE(link.peer->Send(ReportBytes(1)));
    }
    if (c.answerAt > 0) clock.At(start + c.answerAt, [&] { (void)link.peer->Send(ReportBytes(1)); });
    link::Report in;
    EXPECT_EQ(link.transport.ReadReport(in, kReadTimeoutUpdateMs).ok(), c.answerAt >= 0);
    // Slices of the wait are 50 ms: each notice comes within one of its mark.
    ASSERT_EQ(heard.size(), c.heard.size());
    for (size_t i = 0; i < heard.size(); ++i) {
      EXPECT_GE(heard[i].first, c.heard[i].first);
      EXPECT_LE(heard[i].first, c.heard[i].first + kReadSliceMs);
      EXPECT_LE(heard[i].second, c.heard[i].second);
      EXPECT_GE(heard[i].second + kReadSliceMs, c.heard[i].second);
    }
  }
}

TEST(ReadReport, NoDeviceFails) {
  ManualClock clock;
  ReportTransport transport(clock);
  TraceRecorder trace;
  link::Report in;
  EXPECT_EQ(transport.ReadReport(in, kReadTimeoutUpdateMs).kind(), ErrorKind::kLinkLost);
  EXPECT_FALSE(transport.IsOpen());
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"0Failed to read data,error code:" + std::to_string(EBADF)});
}

TEST(WriteReport, SendsTheReportAndCountsAndCaptures) {
  ManualClock clock;
  Link<ManualClock> link(clock);
  std::vector<std::pair<bool, Bytes>> captured;
  link.transport.SetCapture([&](bool written, const uint8_t* data, size_t len) {
    captured.emplace_back(written, Bytes(data, data + len));
  });
  const Bytes sent = ReportBytes(0x40);
  link::Report out;
  std::copy(sent.begin(), sent.end(), out.begin());
  out[0] = 0;
  ASSERT_TRUE(link.transport.WriteReport(out).ok());
  Bytes got;
  ASSERT_TRUE(link.peer->Receive(&got));
  EXPECT_EQ(got, Bytes(out.begin(), out.end()));
  EXPECT_EQ(link.transport.WriteCounter(), 1u);

  ASSERT_TRUE(link.peer->Send(ReportBytes(0x10)));
  link::Report in;
  ASSERT_TRUE(link.transport.ReadReport(in, kReadTimeoutUpdateMs).ok());
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_TRUE(captured[0].first);
  EXPECT_EQ(captured[0].second, got);
  EXPECT_FALSE(captured[1].first);
  EXPECT_EQ(captured[1].second, ReportBytes(0x10));
}

TEST(WriteReport, BlockedPastOneSecondTimesOutThenRecovers) {
  ManualClock clock;
  Link<ManualClock> link(clock);
  // Fill the connection until the device side takes nothing more.
  const Bytes filler = ReportBytes(0);
  int queued = 0;
  while (link.device->Write(filler.data(), 64, 0).status == IoStatus::Ok) ++queued;
  ASSERT_GT(queued, 0);

  TraceRecorder trace;
  link::Report out;
  out.fill(0);
  const uint32_t start = clock.TickMs();
  EXPECT_FALSE(link.transport.WriteReport(out).ok());
  EXPECT_EQ(clock.TickMs() - start, kWriteTimeoutMs);
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"Timeout[Write PENDING]"});
  EXPECT_EQ(link.transport.WriteCounter(), 0u);

  // Nothing of the timed-out write went out: the device sees exactly the filler, then the next one.
  Bytes got;
  for (int i = 0; i < queued; ++i) ASSERT_TRUE(link.peer->Receive(&got));
  EXPECT_FALSE(link.peer->Receive(&got));
  out[1] = 0x77;
  EXPECT_TRUE(link.transport.WriteReport(out).ok());
  ASSERT_TRUE(link.peer->Receive(&got));
  EXPECT_EQ(got[1], 0x77);
}

TEST(WriteReport, DeviceGoneFailsWithCode) {
  ManualClock clock;
  Link<ManualClock> link(clock);
  link.peer->Hangup();
  TraceRecorder trace;
  link::Report out;
  out.fill(0);
  EXPECT_FALSE(link.transport.WriteReport(out).ok());
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"0Failed to write data,error code:" + std::to_string(EPIPE)});
}

// A device that answers every call with one fixed result, for answers the socket cannot give.
class FixedAnswerDevice final : public HidDevice {
 public:
  explicit FixedAnswerDevice(IoResult answer) : answer_(answer) {}
  const std::string& Path() const override { return path_; }
  IoResult Write(const uint8_t*, size_t, uint32_t) override { return answer_; }
  IoResult Read(uint8_t*, size_t, uint32_t) override { return answer_; }
  void Shutdown() override {}
  bool HungUp() override { return answer_.status == IoStatus::Gone; }

 private:
  std::string path_ = "/dev/fixed";
  IoResult answer_;
};

// The system's words for a failure that an unplug brings are followed by a line that says so, for
// the person who reads the log; a failure nobody expected gets no such line (above). A write that
// meets a link the host closed on purpose failed at nothing: the log says so in plain words, with
// no error code, unless it was the closing packet itself that failed.
TEST(WriteReport, AFailureAfterAnUnplugSaysItWasExpectedAndAWriteAfterACloseIsNoFailure) {
  enum class Then { kUnplugged, kClosed, kClosingPacketOnAGoneDevice };
  struct Case {
    const char* name;
    Then then;
    std::vector<std::string> lines;
  } cases[] = {
      {"unplugged", Then::kUnplugged,
       {"0Failed to write data,error code:" + std::to_string(EPIPE), "  (expected: the controller was unplugged)"}},
      {"closed", Then::kClosed, {"A report was not written: the link to the controller was closed"}},
      {"the closing packet on a gone device", Then::kClosingPacketOnAGoneDevice,
       {"0Failed to write data,error code:" + std::to_string(EPIPE),
        "  (expected: the link to the controller was being closed)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Link<ManualClock> link(clock);
    if (c.then != Then::kClosed) link.peer->Hangup();
    if (c.then == Then::kUnplugged) link.transport.SetControllerPresent(false);
    if (c.then == Then::kClosed) link.transport.Close();
    TraceRecorder trace;
    link::Report out{};
    if (c.then == Then::kClosingPacketOnAGoneDevice) {
      link.transport.SendClosingPacket();
    } else {
      EXPECT_FALSE(link.transport.WriteReport(out).ok());
    }
    EXPECT_EQ(trace.Lines(), c.lines);
  }
}

// The host closes the link while a write is under way, and the device answers that write "gone"
// with no code of its own: still no failure to put in the log.
class ClosedDuringWriteDevice final : public HidDevice {
 public:
  explicit ClosedDuringWriteDevice(ReportTransport& transport) : transport_(transport) {}
  const std::string& Path() const override { return path_; }
  IoResult Write(const uint8_t*, size_t, uint32_t) override {
    transport_.Close();
    return {IoStatus::Gone, 0, 0};
  }
  IoResult Read(uint8_t*, size_t, uint32_t) override { return {IoStatus::TimedOut}; }
  void Shutdown() override {}
  bool HungUp() override { return false; }

 private:
  ReportTransport& transport_;
  std::string path_ = "/dev/closing";
};

TEST(WriteReport, AWriteTheHostClosedUnderwayIsNoFailure) {
  ManualClock clock;
  ReportTransport transport(clock);
  transport.Attach(std::make_shared<ClosedDuringWriteDevice>(transport));
  TraceRecorder trace;
  link::Report out{};
  EXPECT_EQ(transport.WriteReport(out).kind(), ErrorKind::kLinkLost);
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"A report was not written: the link to the controller was closed"});
}

TEST(Transport, SystemFailuresAndShortWritesAreFailures) {
  // The failure keeps the system's own words (or the code's text) with the code beside them.
  struct Case {
    IoResult answer;
    bool readToo;  // whether the same answer also fails a read, and with which line
    const char* writeTrace;
    const char* readTrace;
    const char* writeFailure;
    const char* readFailure;
  } cases[] = {
      {{IoStatus::Ok, 32, 0}, false, "0Failed to write data,error code:5", "",
       "write: only 32 of 64 bytes were accepted", ""},
      {{IoStatus::Failed, 0, EIO},
       true,
       "0Failed to write data,error code:5",
       "0Failed to read data,error code:5",
       "write: Input/output error (error 5)",
       "read: Input/output error (error 5)"},
      {{IoStatus::Failed, 0, EPROTO, "hid: transfer stalled"},
       true,
       "0Failed to write data,error code:71",
       "0Failed to read data,error code:71",
       "write: hid: transfer stalled (error 71)",
       "read: hid: transfer stalled (error 71)"},
      {{IoStatus::Gone, 0, ENODEV},
       true,
       "0Failed to write data,error code:19",
       "GetOverlappedResult error19",
       "write: the device is gone: No such device (error 19)",
       "read: the device is gone: No such device (error 19)"},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    ReportTransport transport(clock);
    transport.Attach(std::make_shared<FixedAnswerDevice>(c.answer));
    TraceRecorder trace;
    link::Report out{};
    const Status written = transport.WriteReport(out);
    EXPECT_EQ(transport.WriteCounter(), 0u);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{c.writeTrace});
    EXPECT_EQ(written.message(), c.writeFailure);
    // A device gone is a lost link; anything else the system refused is an I/O failure.
    const ErrorKind kind = c.answer.status == IoStatus::Gone ? ErrorKind::kLinkLost : ErrorKind::kIo;
    EXPECT_EQ(written.kind(), kind);
    if (!c.readToo) continue;
    trace.Clear();
    link::Report in;
    const Status read = transport.ReadReport(in, kReadTimeoutUpdateMs);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{c.readTrace});
    EXPECT_EQ(read.message(), c.readFailure);
    EXPECT_EQ(read.kind(), kind);
  }
}

// Reads answer what `answer` says for the n-th read, each taking `costMs` of the manual clock (or
// the whole slice when it times out), as a device on a real clock would.
class TimedDevice final : public HidDevice {
 public:
  TimedDevice(ManualClock& clock, uint32_t costMs, std::function<IoResult(int n)> answer)
      : clock_(clock), costMs_(costMs), answer_(std::move(answer)) {}
  const std::string& Path() const override { return path_; }
  IoResult Write(const uint8_t*, size_t len, uint32_t) override { return {IoStatus::Ok, len, 0}; }
  IoResult Read(uint8_t* data, size_t len, uint32_t timeoutMs) override {
    IoResult r = answer_(reads_++);
    clock_.Advance(r.status == IoStatus::TimedOut ? timeoutMs : costMs_);
    if (r.status == IoStatus::Ok) std::fill(data, data + std::min(len, r.bytes), uint8_t{0x5A});
    return r;
  }
  void Shutdown() override {}
  bool HungUp() override { return false; }
  int reads() const { return reads_; }

 private:
  ManualClock& clock_;
  uint32_t costMs_;
  std::function<IoResult(int)> answer_;
  std::string path_ = "/dev/timed";
  int reads_ = 0;
};

TEST(Transport, EveryReadEndsByItsDeadline) {
  const IoResult empty{IoStatus::Ok, 0, 0}, full{IoStatus::Ok, 64, 0};
  const IoResult interrupted{IoStatus::Failed, 0, EINTR}, silent{IoStatus::TimedOut, 0, 0};
  struct Case {
    const char* name;
    uint32_t timeoutMs;
    std::function<IoResult(int)> answer;
    bool got;
    uint32_t endsAfterMs;  // the read returns after this long, give or take one cost
  } cases[] = {
      {"empty reports every 10 ms", kReadTimeoutUpdateMs, [&](int) { return empty; },
       false, 20000},
      {"interrupted every 10 ms", kReadTimeoutUpdateMs, [&](int) { return interrupted; },
       false, 20000},
      {"interrupted once, then a report", kReadTimeoutUpdateMs,
       [&](int n) { return n == 0 ? interrupted : full; }, true, 20},
      {"empty reports, then a report", kReadTimeoutUpdateMs,
       [&](int n) { return n < 3 ? empty : full; }, true, 40},
      {"silent, outside the update", kReadTimeoutOtherMs, [&](int) { return silent; }, false,
       5000},
      {"silent, a shorter time-out", 3000, [&](int) { return silent; }, false, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ReportTransport transport(clock);
    transport.Attach(std::make_shared<TimedDevice>(clock, 10, c.answer));
    TraceRecorder trace;
    link::Report in;
    const Status read = transport.ReadReport(in, c.timeoutMs);
    EXPECT_EQ(read.ok(), c.got);
    EXPECT_GE(clock.Elapsed(), c.endsAfterMs);
    EXPECT_LE(clock.Elapsed(), c.endsAfterMs + 11);
    if (!c.got) {
      EXPECT_EQ(trace.Lines(), std::vector<std::string>{"Time out[Read PENDING]"});
      EXPECT_EQ(read.kind(), ErrorKind::kTimedOut);
      EXPECT_NE(read.message().find("no report within"), std::string::npos);
    }
  }
}

TEST(ClosingPacket, LayoutAndPacketNumbersAcrossReset) {
  ManualClock clock;
  Link<ManualClock> link(clock);
  link.transport.ResetCounters();
  link.transport.SendClosingPacket();
  Bytes got;
  ASSERT_TRUE(link.peer->Receive(&got));
  Bytes want(64, 0);
  want[1] = 0xAB;
  want[5] = 0x01;
  EXPECT_EQ(got, want);
  EXPECT_EQ(link.transport.PacketCounter(), 2u);

  // After the closing packet nothing of the worker's goes out, and reads fail at once.
  link::Report out;
  out.fill(0x55);
  EXPECT_EQ(link.transport.WriteReport(out).kind(), ErrorKind::kLinkLost);
  EXPECT_FALSE(link.peer->Receive(&got));
  link::Report in;
  const uint32_t before = clock.TickMs();
  EXPECT_EQ(link.transport.ReadReport(in, kReadTimeoutUpdateMs).kind(), ErrorKind::kLinkLost);
  EXPECT_EQ(clock.TickMs(), before);

  link.transport.Close();
  EXPECT_FALSE(link.transport.IsOpen());
  link.transport.ResetCounters();

  // A new connection starts again at packet number 1; a short read in between moves it on.
  DevicePeer peer2(link.dir / "1d79-1234-pad1");
  auto device2 = link.backend->Open(peer2.path(), nullptr);
  ASSERT_TRUE(device2 && peer2.Accept());
  link.transport.Attach(device2);
  EXPECT_TRUE(link.transport.IsOpen());
  ASSERT_TRUE(peer2.Send(ReportBytes(0, 10)));
  EXPECT_FALSE(link.transport.ReadReport(in, kReadTimeoutUpdateMs).ok());
  link.transport.SendClosingPacket();
  ASSERT_TRUE(peer2.Receive(&got));
  want[5] = 0x02;
  EXPECT_EQ(got, want);
  link.transport.Close();
  link.transport.ResetCounters();
  EXPECT_EQ(link.transport.PacketCounter(), 1u);
  EXPECT_EQ(link.transport.WriteCounter(), 0u);
}

TEST(ClosingPacket, PacketNumberIsLittleEndian) {
  ManualClock clock;
  Link<ManualClock> link(clock);
  link::Report in;
  for (int i = 0; i < 0x101; ++i) {
    ASSERT_TRUE(link.peer->Send(ReportBytes(0, 1)));
    ASSERT_FALSE(link.transport.ReadReport(in, kReadTimeoutUpdateMs).ok());
  }
  ASSERT_EQ(link.transport.PacketCounter(), 0x102u);
  link.transport.SendClosingPacket();
  Bytes got;
  ASSERT_TRUE(link.peer->Receive(&got));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 9), (Bytes{0, 0xAB, 0, 0, 0, 0x02, 0x01, 0, 0}));
}

// Close() from another thread while the worker waits in a 20-second read: the read ends at once
// (the device is shut down, not released under the worker).
TEST(TransportThreads, CloseEndsAWaitingRead) {
  RealClock clock;
  for (int round = 0; round < 5; ++round) {
    Link<RealClock> link(clock);
    std::atomic<bool> entered{false};
    std::atomic<bool> result{true};
    std::chrono::steady_clock::time_point ended;
    std::thread worker([&] {
      link::Report in;
      entered = true;
      result = link.transport.ReadReport(in, kReadTimeoutUpdateMs).ok();
      ended = std::chrono::steady_clock::now();
    });
    while (!entered) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    const auto closed = std::chrono::steady_clock::now();
    link.transport.Close();
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_LT(ended - closed, std::chrono::milliseconds(1000));
    EXPECT_FALSE(link.transport.IsOpen());
  }
}

// The worker writes reports as fast as it can while the UI thread sends the closing packet and
// closes: every datagram arrives whole, the closing packet is the last one, and the worker's writes
// after it fail.
TEST(TransportThreads, ClosingPacketNeverInterleavesWithWorkerWrites) {
  RealClock clock;
  for (int round = 0; round < 10; ++round) {
    Link<RealClock> link(clock);
    std::vector<Bytes> received;
    std::atomic<bool> stopReader{false};
    std::thread reader([&] {
      Bytes d;
      while (!stopReader) {
        if (link.peer->Receive(&d, 5)) received.push_back(d);
      }
      while (link.peer->Receive(&d, 0)) received.push_back(d);
    });
    std::atomic<int> written{0};
    std::atomic<bool> started{false};
    std::thread worker([&] {
      link::Report out;
  out.fill(0x11);
      while (link.transport.WriteReport(out).ok()) {
        ++written;
        started = true;
      }
    });
    while (!started) std::this_thread::yield();
    link.transport.SendClosingPacket();
    link.transport.Close();
    worker.join();
    stopReader = true;
    reader.join();

    ASSERT_EQ(received.size(), static_cast<size_t>(written) + 1) << "round " << round;
    for (size_t i = 0; i + 1 < received.size(); ++i) EXPECT_EQ(received[i], Bytes(64, 0x11));
    EXPECT_EQ(received.back()[1], 0xAB);
    EXPECT_EQ(received.back().size(), 64u);
  }
}

// The host lets go (the closing packet goes out) while a read waits, and a report comes in just
// then: it is not the update's, so the read fails as the link closing, and the capture ends in the
// closing packet, never with a report read after it.
TEST(ReadReport, AReportThatComesAsTheHostLetsGoIsNotCapturedAfterTheClosingPacket) {
  ManualClock clock;
  Link<ManualClock> link(clock);
  ASSERT_TRUE(link.device);
  link.transport.SetControllerPresent(true);
  std::vector<std::pair<bool, Bytes>> captured;
  link.transport.SetCapture([&](bool written, const uint8_t* data, size_t len) {
    captured.emplace_back(written, Bytes(data, data + len));
  });
  const uint32_t start = clock.TickMs();
  clock.At(start + 100, [&] {
    ASSERT_TRUE(link.peer->Send(ReportBytes(1)));
    link.transport.SendClosingPacket();
  });
  link::Report in;
  const Status read = link.transport.ReadReport(in, kReadTimeoutUpdateMs);
  EXPECT_EQ(read.kind(), ErrorKind::kLinkLost) << read.message();
  ASSERT_FALSE(captured.empty());
  EXPECT_TRUE(captured.back().first);
  EXPECT_EQ(captured.back().second[1], 0xAB);  // the closing packet's command
  for (const auto& [written, bytes] : captured) EXPECT_TRUE(written);
}

}  // namespace
}  // namespace veltisp::link
