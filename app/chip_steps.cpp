// The real chip steps: the host monitor for identification, and the flash programmer they own.
#include "app/chip_steps.h"

#include "btflash/flash_programmer.h"
#include "btflash/host_monitor.h"

namespace veltisp::app {
namespace {

class ChipSteps final : public UpdateSteps {
 public:
  ChipSteps(btflash::ReportPort& port, btflash::FlashDisplay& display, Clock& clock,
            std::span<const uint32_t> blockChecks)
      : display_(display), clock_(clock), checks_(blockChecks), monitor_(port, clock) {}

  // The monitor's own words: the read that failed, or the chip number, its identification word
  // and the flash base it would need.
  Status CheckChipFamily(uint8_t family) override { return monitor_.CheckChipFamily(family); }

  btflash::ProgramOutcome ProgramFlash(std::span<const btflash::LodBlock> blocks) override {
    return programmer_.ProgramFlash(monitor_, display_, blocks, checks_, clock_);
  }

  std::optional<uint32_t> ChipId() const override {
    if (!monitor_.ChipIdRead()) return std::nullopt;
    return monitor_.ChipIdWord();
  }

 private:
  btflash::FlashDisplay& display_;
  Clock& clock_;
  std::span<const uint32_t> checks_;
  btflash::HostMonitor monitor_;
  // The programming state of the chip's flash, for the command these steps run.
  btflash::CFlashProgrammer programmer_;
};

}  // namespace

std::unique_ptr<UpdateSteps> MakeChipSteps(btflash::ReportPort& port, btflash::FlashDisplay& display,
                                           Clock& clock, std::span<const uint32_t> blockChecks) {
  return std::make_unique<ChipSteps>(port, display, clock, blockChecks);
}

}  // namespace veltisp::app
