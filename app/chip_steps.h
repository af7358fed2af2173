// The update command's chip steps as the worker runs them for real: identification and flash
// programming through the port of the command's own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "app/veltisp_dlg.h"

namespace veltisp::app {

// Steps that speak to the chip through `port`, pace themselves on `clock`, show the progress on
// `display`, and end each block with the matching entry of `blockChecks`. All four must outlive
// the steps.
std::unique_ptr<UpdateSteps> MakeChipSteps(btflash::ReportPort& port, btflash::FlashDisplay& display,
                                           Clock& clock, std::span<const uint32_t> blockChecks);

}  // namespace veltisp::app
