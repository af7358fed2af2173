// How much processor time a report read costs while the controller stays silent.
//
// Opens a virtual controller whose device side never answers, runs ReadReport against it for about
// two seconds of real time (the controller-present flag drops after that, ending the wait) and
// prints the process CPU time spent per second of waiting. A waiting read that blocks shows a few
// microseconds per second; one that spins shows close to a full second. A figure, not a test.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.h"
#include "bench/cpu_time.h"
#include "link/backends.h"
#include "link/transport.h"
#include "link/virtual_backend.h"

int main() {
  using namespace veltisp;
  char tmpl[] = "/tmp/veltisp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  const std::string path =
      dir + "/" +
      link::VirtualDeviceFileName(link::kControllerVendorId, link::kControllerProductId, "silent");

  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0) {
    std::perror("device socket");
    return 2;
  }

  RealClock clock;
  auto backend = link::MakeVirtualBackend(dir, clock);
  auto device = backend->Open(path, nullptr);
  int peer = accept(listener, nullptr, nullptr);
  if (!device || peer < 0) {
    std::fprintf(stderr, "cannot open the virtual device\n");
    return 2;
  }
  link::ReportTransport transport(clock);
  transport.Attach(device);

  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    transport.SetControllerPresent(false);
  });
  link::Report in;
  const double cpu0 = bench::CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const bool got = transport.ReadReport(in, link::kReadTimeoutUpdateMs).ok();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::CpuSeconds() - cpu0;
  unplug.join();

  std::printf(
      "silent-device read: waited %.3f s, report %s, CPU %.6f s = %.3f ms CPU per second "
      "of waiting (slice %u ms)\n",
      wall, got ? "received" : "none", cpu, 1000.0 * cpu / wall, link::kReadSliceMs);
  transport.Close();
  close(peer);
  close(listener);
  std::filesystem::remove_all(dir);
  return 0;
}
