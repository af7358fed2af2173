// The emulated controller as an in-memory HID device for the in-process end-to-end tests, and
// what those tests check the flash against: the image read from the LOD lines on their own, and
// its block checks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "btflash/lod.h"
#include "emu/controller_model.h"
#include "link/discovery.h"
#include "link/hid.h"

namespace veltisp::testing {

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
  bool HungUp() override { return gone_; }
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
  bool ReachesRealControllers() const override { return false; }
  void StopNotices() override {}
  std::shared_ptr<ModelDevice> device_;
  bool plugged_ = true;

 private:
  emu::ControllerModel& model_;
  ManualClock& clock_;
};

// The image as the chip should hold it, read from the LOD lines by this test on its own:
// flash offset (address & 0xFFFFFF) -> byte, each word least significant byte first.
inline std::map<uint32_t, uint8_t> ExpectedFlash(const btflash::LodLines& lines) {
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

inline uint32_t Crc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A LOD image of blocks 0x8000 apart from 0x08010000 with `blockWords` pseudo-random words each,
// and its check table: every block with words ends with a block-end record, except a first block
// whose words fit in one chunk (its chunk is the very first of the image and is posted before any
// slot needs to be waited for).
struct TestImage {
  btflash::VectorLodLines lines;
  std::vector<uint32_t> checks;
};

inline TestImage MakeTestImage(const std::vector<int>& blockWords) {
  std::vector<std::string> lines = {"#$mode=flsh_spi8m", "#$sectormap=(60 x 16k, 16 x 4k)",
                                    "#$base=0x08000000", "#$CALIB_BASE=0x000FE000",
                                    "#$FACT_SETTINGS_BASE=0x000FF000", "#$USER_DATA_BASE=0x000Fd000",
                                    "#$USER_DATA_SIZE=0x00001000"};
  std::vector<uint32_t> checks;
  uint32_t address = 0x08010000, seed = 0x12345678;
  bool first = true;
  for (int words : blockWords) {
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
  return {btflash::VectorLodLines(lines), checks};
}

// How many bytes of `flash` differ from the image (or lie outside the flash).
inline size_t BytesDifferingFromImage(const std::vector<uint8_t>& flash,
                                      const btflash::LodLines& image) {
  size_t wrong = 0;
  for (auto& [offset, byte] : ExpectedFlash(image))
    if (offset >= flash.size() || flash[offset] != byte) ++wrong;
  return wrong;
}

}  // namespace veltisp::testing
