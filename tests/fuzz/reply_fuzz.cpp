// Fuzz target for the reply decoder: any 64 bytes may arrive from the controller as an input
// report, and decoding must neither read outside the report nor accept a frame that breaks the
// reply rules.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "btflash/host_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltisp::btflash::DecodeHostReply;
  using veltisp::btflash::HostReply;
  using veltisp::btflash::Report;
  using veltisp::btflash::ReplyStatus;

  Report report{};
  std::memcpy(report.data(), data, size < report.size() ? size : report.size());
  HostReply reply;
  if (DecodeHostReply(report, reply) != ReplyStatus::kOk) return 0;

  const int length = report[5] * 256 + report[6];
  const bool sizeFits = reply.valueSize == length - 2 &&
                        (reply.valueSize == 1 || reply.valueSize == 2 || reply.valueSize == 4);
  const bool valueFits = reply.valueSize == 4 || reply.value >> (8 * reply.valueSize) == 0;
  if (!sizeFits || !valueFits) __builtin_trap();
  return 0;
}
