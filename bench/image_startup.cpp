// Figures for the start of `veltisp-cli image --json` against `veltisp-cli --version`: how much a
// run that reads the built-in image costs over one that reads nothing. The two run in alternation
// (pairs), so that a busy machine slows both alike; each figure is the median of its runs, wall
// time and the child's own CPU time (user and system, from wait4). The target is a ratio of at
// most 1.2; the bench prints it and does not judge.
// Usage: veltisp_bench_image_startup [pairs] [path of veltisp-cli]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_run.h"

namespace {

using veltisp::bench::ChildRun;
using veltisp::bench::RunQuietly;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::string cli = argc > 2 ? argv[2] : VELTISP_CLI;
  if (pairs < 1) {
    std::fprintf(stderr, "usage: veltisp_bench_image_startup [pairs] [path of veltisp-cli]\n");
    return 2;
  }
  // One run of each first, so that both find the program in the page cache.
  RunQuietly(cli, {"--version"});
  RunQuietly(cli, {"image", "--json"});

  std::vector<double> versionWall, versionCpu, imageWall, imageCpu;
  for (int i = 0; i < pairs; ++i) {
    const ChildRun v = RunQuietly(cli, {"--version"});
    const ChildRun m = RunQuietly(cli, {"image", "--json"});
    if (v.status != 0 || m.status != 0) {
      std::fprintf(stderr, "veltisp-cli failed (%s)\n", v.status == 0 ? "image --json" : "--version");
      return 1;
    }
    versionWall.push_back(v.wallMs);
    versionCpu.push_back(v.cpuMs);
    imageWall.push_back(m.wallMs);
    imageCpu.push_back(m.cpuMs);
  }
  const double vw = Median(versionWall), vc = Median(versionCpu);
  const double iw = Median(imageWall), ic = Median(imageCpu);
  std::printf("veltisp-cli start, median of %d alternating runs each (target: image --json within "
              "1.2 x --version)\n",
              pairs);
  std::printf("  --version      %7.2f ms wall  %7.2f ms CPU\n", vw, vc);
  std::printf("  image --json   %7.2f ms wall  %7.2f ms CPU\n", iw, ic);
  std::printf("  ratio          %7.2f wall     %7.2f CPU\n", iw / vw, vc > 0 ? ic / vc : 0.0);
  return 0;
}
