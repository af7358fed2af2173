// Figures for `veltisp-cli inspect` on large hostile files: the peak resident set and wall time of
// one run, text and JSON, for 24 MB of "@0" lines (8 M blocks) and 10 M short data lines.
// inspect must stay under 64 MB whatever the file; this bench fails when it does not.
// Usage: veltisp_bench_inspect_memory [path of veltisp-cli]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child_run.h"

namespace {

using veltisp::bench::ChildRun;
using veltisp::bench::RunQuietly;

void WriteRepeated(const std::filesystem::path& path, const std::string& line, size_t count) {
  std::string chunk;
  for (int i = 0; i < 4096; ++i) chunk += line;
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  for (; written + 4096 <= count; written += 4096) out << chunk;
  for (; written < count; ++written) out << line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cli = argc > 1 ? argv[1] : VELTISP_CLI;
  std::string dir = std::filesystem::temp_directory_path().string() + "/veltisp-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 2;

  struct Input {
    const char* name;
    std::string line;
    size_t count;
  };
  const Input inputs[] = {{"24 MB of \"@0\" lines", "@0\n", size_t{8} << 20},
                          {"10 M short data lines", "1\n", 10'000'000}};
  constexpr long kLimitKib = 64 * 1024;
  bool within = true;
  std::printf("inspect: peak resident set and wall time of one run (limit 64 MB)\n");
  for (const Input& in : inputs) {
    const std::filesystem::path path = std::filesystem::path(dir) / "big.lod";
    WriteRepeated(path, in.line, in.count);
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {"inspect"};
      if (json) args.push_back("--json");
      args.push_back(path.string());
      const ChildRun m = RunQuietly(cli, args);
      std::printf("  %-24s %-6s %8.1f MB %6.2f s  (exit %d)\n", in.name, json ? "--json" : "text",
                  m.peakKib / 1024.0, m.wallMs / 1000.0, m.status);
      // Exit 1: these files have no header; anything else means the run did not happen.
      if (m.status != 1 || m.peakKib >= kLimitKib) within = false;
    }
  }
  std::filesystem::remove_all(dir);
  return within ? 0 : 1;
}
