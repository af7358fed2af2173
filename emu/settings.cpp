/*
 * Parses numbers and fault settings from text. ParseFault splits KIND=N, picks the plan's field by
 * kind and has ParseNumber check N; the plan changes only on success, so several faults can be
 * added in turn.
 */
#include "emu/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace veltisp::emu {

bool ParseNumber(std::string_view text, int base, uint64_t max, uint64_t& out) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  const std::string s(text);
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so a stale value would
  // refuse a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

bool ParseFault(std::string_view text, FaultPlan& faults, std::string& error) {
  if (text == "bad-check" || text == "bad-check=1") {
    faults.bad_check = true;
    return true;
  }
  const size_t eq = text.find('=');
  // Without '=' this is the whole text, so a bare "silent-after" gets the "want" message below,
  // not "unknown fault".
  const std::string_view kind = text.substr(0, eq);
  uint64_t n = 0;
  uint32_t* field = kind == "drop-output"     ? &faults.drop_output
                    : kind == "corrupt-input" ? &faults.corrupt_input
                    : kind == "silent-after"  ? &faults.silent_after
                    : kind == "unplug-after"  ? &faults.unplug_after
                                              : nullptr;
  if (field == nullptr) {
    error = "unknown fault '" + std::string(text) + "' (" + kFaultKinds + ")";
    return false;
  }
  // The npos test must come first: npos + 1 wraps to 0. The UINT32_MAX limit keeps the cast below
  // lossless.
  if (eq == std::string_view::npos || !ParseNumber(text.substr(eq + 1), 10, UINT32_MAX, n) || n == 0) {
    error = "bad fault '" + std::string(text) + "' (want " + std::string(kind) + "=N with N >= 1)";
    return false;
  }
  *field = static_cast<uint32_t>(n);
  return true;
}

}  // namespace veltisp::emu
