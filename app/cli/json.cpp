#include "app/cli/json.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace veltisp::cli {
namespace {
std::atomic<bool> g_jsonOutput{false};
}

void SetJsonOutput(bool on) { g_jsonOutput.store(on, std::memory_order_relaxed); }
bool JsonOutput() { return g_jsonOutput.load(std::memory_order_relaxed); }

void PrintJson(const Json& doc) {
  const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace veltisp::cli
