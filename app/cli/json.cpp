/*
 * Holds the process-wide JSON switch and turns documents into text, flushed to stdout as soon as
 * it is written.
 */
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

std::string JsonText(const Json& doc) {
  // An indent of -1 keeps the document on one line.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

void PrintJson(const Json& doc) {
  const std::string text = JsonText(doc);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace veltisp::cli
