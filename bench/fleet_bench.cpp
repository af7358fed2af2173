// Figures for updating several emulated controllers at once (update --all, the station): for 1
// and for N controllers at the same report latency, the wall time of the whole run, the CPU time
// of the process (the tool's threads and the emulators', which run in this process too) and the
// wall time each update took. The links run in parallel, so N controllers should take about as
// long as one.
//   veltisp_bench_fleet [N=4] [LATENCY_US=1000]
// A bench, not a test: it prints figures and fails only when an update fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/session/fleet.h"
#include "base/clock.h"
#include "bench/cpu_time.h"
#include "emu/virtual_controller.h"
#include "link/backends.h"

namespace {

using namespace veltisp;

// Updates `count` controllers at once; false when any update failed.
bool Run(size_t count, uint32_t latencyUs) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/veltisp-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return false;
  bool ok = true;
  {
    std::vector<std::unique_ptr<emu::VirtualController>> controllers;
    for (size_t i = 0; i < count; ++i) {
      emu::VirtualControllerOptions options;
      options.dir = dir;
      options.name = "pad" + std::to_string(i);
      options.latency_us = latencyUs;
      controllers.push_back(std::make_unique<emu::VirtualController>(options));
      ok = ok && controllers.back()->Plug();
    }
    RealClock clock;
    std::unique_ptr<link::HidBackend> backend = link::MakeVirtualBackend(dir, clock);
    app::TaskQueue queue;
    app::Fleet fleet(*backend, clock, queue.Poster());
    double slowest = 0, sum = 0;
    size_t failed = 0;
    fleet.onEnded = [&](const app::FleetResult& r) {
      failed += r.outcome.success ? 0 : 1;
      slowest = std::max(slowest, r.seconds);
      sum += r.seconds;
    };
    const double cpu0 = bench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    ok = ok && fleet.StartAll() == count;
    if (ok) queue.RunUntil([&] { return fleet.Running() == 0; });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = bench::CpuSeconds() - cpu0;
    std::printf("%zu controller(s) at %u us per report: %.1f s wall, %.2f s CPU (%.1f %% of one core), "
                "each update %.1f s on average, the slowest %.1f s, %zu failed\n",
                count, latencyUs, wall, cpu, 100.0 * cpu / wall, sum / static_cast<double>(count), slowest,
                failed);
    ok = ok && failed == 0;
  }
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
  const uint32_t latencyUs = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1000;
  if (count == 0) return 2;
  const bool one = Run(1, latencyUs);
  const bool many = Run(count, latencyUs);
  return one && many ? 0 : 1;
}
