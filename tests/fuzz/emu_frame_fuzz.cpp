// Fuzz target: arbitrary bytes, cut into 64-byte output reports, fed to the emulated controller.
// The model must never crash, hang or answer with anything but whole 64-byte reports whose chunk
// length fits the report, whatever the tool (or a broken one) sends it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emu/controller_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltisp::emu::ControllerModel;
  using veltisp::emu::kReportSize;
  // A fresh model per input keeps runs independent; assigning over a long-lived one reuses its
  // megabyte of flash instead of allocating it again, which keeps the fuzzer fast under ASan.
  static const ControllerModel pristine;
  static ControllerModel model;
  model = pristine;
  model.BeginSession();
  for (size_t at = 0; at < size; at += kReportSize) {
    // The last piece may be short: the model has to cope with reports of the wrong size too.
    const size_t len = size - at < kReportSize ? size - at : kReportSize;
    for (const auto& reply : model.OnOutputReport(data + at, len)) {
      if (reply[0] != 0 || reply[3] < 4 || reply[3] > 60) std::abort();
    }
  }
  return 0;
}
