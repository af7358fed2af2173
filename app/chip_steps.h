// The update command's chip steps as the driver runs them for real: identification and flash
// programming through the driver's own reports.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "app/veltisp_dlg.h"

namespace veltisp::app {

// Steps that speak to the chip through `dlg` (its reports, clock and progress display) and end
// each block with the matching entry of `blockChecks`, which must outlive them.
std::unique_ptr<UpdateSteps> MakeChipSteps(CVeltISPDlg& dlg, std::span<const uint32_t> blockChecks);

}  // namespace veltisp::app
