// The emulated controller's settings written as text: the fault plan ("unplug-after=300") and
// numbers such as the chip's identification word. veltisp-emu reads its options with these, and
// so does every program that starts a simulated controller, so that one spelling means the same
// thing everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "emu/controller_model.h"

namespace veltisp::emu {

// A whole unsigned number no larger than `max`: digits only (after "0x" in base 0), no blanks or
// signs, which strtoull alone would let through.
bool ParseNumber(std::string_view text, int base, uint64_t max, uint64_t& out);

// "KIND=N" with N >= 1 for drop-output, corrupt-input, silent-after and unplug-after; "bad-check"
// (or "bad-check=1": the block checks fail for the whole session or not at all). Adds the fault to
// `faults`; false with `error` set when the text is not one.
bool ParseFault(std::string_view text, FaultPlan& faults, std::string& error);

// The faults ParseFault knows, for help texts.
inline constexpr const char* kFaultKinds =
    "drop-output=N, corrupt-input=N, silent-after=N, unplug-after=N, bad-check";

}  // namespace veltisp::emu
