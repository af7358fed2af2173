// The whole update, in one process and one thread: the driver, the report transport, the chip
// protocol and the LOD passes against the emulated controller. Time is a ManualClock, so
// 20-second time-outs cost nothing and every run is the same.
//
// The emulator's model stands behind a small in-memory HID device; the socket and kernel paths
// to it are covered by the command-line and virtual-machine tests.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "app/recording_controls.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "btflash/lod.h"
#include "emu/controller_model.h"
#include "firmware/embedded_image.h"
#include "tests/app/fakes.h"

namespace veltisp {
namespace {

using app::CVeltISPDlg;
using app::RecordingControls;

constexpr const char* kPath = "/virtual/1d79-1234-emu";

// One connection to the emulated controller. Reads that find nothing queued let the clock run
// for the whole wait, as a silent device would.
class ModelDevice final : public link::HidDevice {
 public:
  ModelDevice(emu::ControllerModel& model, ManualClock& clock) : model_(model), clock_(clock) {
    model_.BeginSession();
  }
  const std::string& Path() const override { return path_; }
  link::IoResult Write(const uint8_t* report, size_t len, uint32_t) override {
    if (gone_) return {link::IoStatus::Gone, 0, 0};
    for (auto& r : model_.OnOutputReport(report, len)) pending_.push_back(r);
    if (model_.Stats().unplug_requested) gone_ = true;
    return {link::IoStatus::Ok, len, 0};
  }
  link::IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    if (gone_ || pending_.empty()) {
      clock_.Advance(wait_ms);
      return {gone_ ? link::IoStatus::Gone : link::IoStatus::TimedOut, 0, 0};
    }
    auto r = pending_.front();
    pending_.pop_front();
    size_t n = std::min(cap, r.size());
    std::copy(r.begin(), r.begin() + static_cast<long>(n), buf);
    return {link::IoStatus::Ok, n, 0};
  }
  void Shutdown() override { gone_ = true; }
  bool Unplugged() const { return gone_; }

 private:
  emu::ControllerModel& model_;
  ManualClock& clock_;
  std::string path_ = kPath;
  std::deque<emu::Report> pending_;
  bool gone_ = false;
};

class ModelBackend final : public link::HidBackend {
 public:
  ModelBackend(emu::ControllerModel& model, ManualClock& clock) : model_(model), clock_(clock) {}
  std::vector<link::DeviceInfo> Enumerate() override {
    if (!plugged_) return {};
    link::DeviceInfo d;
    d.path = kPath;
    d.vendorId = link::kControllerVendorId;
    d.productId = link::kControllerProductId;
    return {d};
  }
  std::shared_ptr<link::HidDevice> Open(const std::string&, link::OpenFailure*) override {
    device_ = std::make_shared<ModelDevice>(model_, clock_);
    return device_;
  }
  std::string ArrivalMatchKey() const override { return "1D79-1234-"; }
  std::string StartNotices(std::function<void(const link::DeviceNotice&)>) override { return {}; }
  void StopNotices() override {}
  std::shared_ptr<ModelDevice> device_;
  bool plugged_ = true;

 private:
  emu::ControllerModel& model_;
  ManualClock& clock_;
};

// The image as the chip should hold it, read from the LOD lines by this test on its own:
// flash offset (address & 0xFFFFFF) -> byte, each word least significant byte first.
std::map<uint32_t, uint8_t> ExpectedFlash(const btflash::LodLines& lines) {
  std::map<uint32_t, uint8_t> bytes;
  uint32_t address = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l(lines.line(i));
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '@') {
      address = static_cast<uint32_t>(std::stoul(l.substr(1), nullptr, 16));
      continue;
    }
    uint32_t word = static_cast<uint32_t>(std::stoul(l, nullptr, 16));
    for (int b = 0; b < 4; ++b) bytes[(address & 0xFFFFFF) + static_cast<uint32_t>(b)] = static_cast<uint8_t>(word >> (8 * b));
    address += 4;
  }
  return bytes;
}

uint32_t Crc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void Start(emu::ControllerConfig config, const btflash::LodLines* image = nullptr,
             const std::vector<uint32_t>* checks = nullptr) {
    model_ = std::make_unique<emu::ControllerModel>(config);
    backend_ = std::make_unique<ModelBackend>(*model_, clock_);
    dlg_ = std::make_unique<CVeltISPDlg>(controls_, *backend_, clock_);
    if (image) dlg_->SetImage(image, checks);
    dlg_->SetCommandEndedCallback([this](const app::UpdateOutcome& o) { outcomes_.push_back(o); });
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
    const auto& flash = model_->Flash();
    auto expected = ExpectedFlash(image);
    ASSERT_FALSE(expected.empty());
    size_t wrong = 0;
    for (auto& [offset, byte] : expected)
      if (offset >= flash.size() || flash[offset] != byte) ++wrong;
    EXPECT_EQ(wrong, 0u) << "bytes that differ from the image";
  }

  RecordingControls controls_;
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
  std::vector<std::string> lines = {"#$mode=flsh_spi8m", "#$sectormap=(60 x 16k, 16 x 4k)",
                                    "#$base=0x08000000", "#$CALIB_BASE=0x000FE000",
                                    "#$FACT_SETTINGS_BASE=0x000FF000", "#$USER_DATA_BASE=0x000Fd000",
                                    "#$USER_DATA_SIZE=0x00001000"};
  // The chip checks each block-end record against the next table entry. Every block with words
  // ends with one, except a first block whose words fit in one chunk: its chunk is the very first
  // of the image and is posted before any slot needs to be waited for.
  std::vector<uint32_t> checks;
  uint32_t address = 0x08010000, seed = 0x12345678;
  bool first = true;
  for (int words : GetParam().blockWords) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "@%08X", address);
    lines.push_back(buf);
    std::vector<uint8_t> bytes;
    for (int w = 0; w < words; ++w) {
      seed = seed * 1103515245u + 12345u;
      std::snprintf(buf, sizeof buf, "%08X", seed);
      lines.push_back(buf);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(seed >> (8 * b)));
    }
    if (words > 0 && !(first && words <= 2048)) checks.push_back(Crc32(bytes));
    first = false;
    address += 0x8000;
  }
  lines.push_back("#checksum=00000000");
  btflash::VectorLodLines image(lines);
  Start({}, &image, &checks);
  app::UpdateOutcome o = RunUpdate();
  ASSERT_TRUE(o.success) << o.reason;
  ExpectFlashHolds(image);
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
  // Failed, as the user sees it: the unplug picture and the Fail mark.
  EXPECT_EQ(controls_.Picture(app::kIdcStatusPicture), app::kBmpUnplug);
  EXPECT_TRUE(controls_.Visible(app::kIdcResultMark));
  EXPECT_EQ(controls_.Picture(app::kIdcResultMark), app::kBmpFail);
  EXPECT_EQ(controls_.Beeps(), 1);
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

}  // namespace
}  // namespace veltisp
