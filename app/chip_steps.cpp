// The real chip steps: the host monitor for identification, and the flash programmer they own.
#include "app/chip_steps.h"

#include "btflash/flash_programmer.h"
#include "btflash/host_monitor.h"

namespace veltisp::app {
namespace {

class ChipSteps final : public UpdateSteps {
 public:
  ChipSteps(CVeltISPDlg& dlg, std::span<const uint32_t> blockChecks)
      : dlg_(dlg), checks_(blockChecks), monitor_(dlg.Port(), dlg.GetClock()) {}

  // The monitor's own words: the read that failed, or the chip number, its identification word
  // and the flash base it would need.
  Status CheckChipFamily(uint8_t family) override { return monitor_.CheckChipFamily(family); }

  btflash::ProgramOutcome ProgramFlash(std::span<const btflash::LodBlock> blocks) override {
    return programmer_.ProgramFlash(monitor_, dlg_.Display(), blocks, checks_, dlg_.GetClock());
  }

  std::optional<uint32_t> ChipId() const override {
    if (!monitor_.ChipIdRead()) return std::nullopt;
    return monitor_.ChipIdWord();
  }

 private:
  CVeltISPDlg& dlg_;
  std::span<const uint32_t> checks_;
  btflash::HostMonitor monitor_;
  // The programming state of the chip's flash, for the update commands these steps run.
  btflash::CFlashProgrammer programmer_;
};

}  // namespace

std::unique_ptr<UpdateSteps> MakeChipSteps(CVeltISPDlg& dlg, std::span<const uint32_t> blockChecks) {
  return std::make_unique<ChipSteps>(dlg, blockChecks);
}

}  // namespace veltisp::app
