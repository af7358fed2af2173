// Figures for one whole update of the built-in image into an emulated controller served as a
// virtual device (Unix socket), on the real clock: wall time, CPU time, reports per second, and
// the number of chip events the pacing waited on.
// A bench, not a test: it prints figures and fails only when the update itself fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/support/recording_controls.h"
#include "app/session/ui_poster.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "bench/cpu_time.h"
#include "emu/virtual_controller.h"
#include "link/backends.h"

int main(int argc, char** argv) {
  using namespace veltisp;
  const uint32_t latencyUs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 0;
  std::string dir = std::filesystem::temp_directory_path().string() + "/veltisp-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 2;

  emu::VirtualControllerOptions options;
  options.dir = dir;
  options.latency_us = latencyUs;
  emu::VirtualController controller(options);
  if (!controller.Plug()) return 2;

  RealClock clock;
  std::unique_ptr<link::HidBackend> backend = link::MakeVirtualBackend(dir, clock);
  app::RecordingControls controls;
  app::CVeltISPDlg dlg(controls, *backend, clock);
  // This thread plays the window's: it runs the driver's tasks until the update has ended.
  app::TaskQueue queue;
  dlg.SetUiPoster(queue.Poster());
  std::optional<app::UpdateOutcome> outcome;
  dlg.SetEventSink([&](const app::DriverEvent& e) {
    if (e.kind == app::DriverEvent::Kind::Ended) outcome = e.outcome;
  });
  dlg.OnConnect();
  if (!dlg.IsConnected()) return 2;
  // The words read back from the command slots, and in how many round trips: the first word
  // read is the identification, the rest check the records (a read request right after another
  // one belongs to the same round trip).
  int wordReads = 0, roundTrips = 0;
  bool lastWasRead = false;
  dlg.Link()->SetCapture([&](bool written, const uint8_t* r, size_t) {
    if (!written) return;
    const bool read = r[1] == 0x30 && r[8] == 0x02;
    if (read) ++wordReads;
    if (read && !lastWasRead) ++roundTrips;
    lastWasRead = read;
  });
  dlg.StartWorker();

  const double cpu0 = bench::CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  dlg.OnUpdate();
  queue.RunUntil([&] { return outcome.has_value(); });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::CpuSeconds() - cpu0;
  dlg.Disconnect();
  dlg.Shutdown();

  const emu::ControllerStats s = controller.Stats();
  const double reports = s.output_reports + s.input_reports;
  std::printf("update: %s, latency %u us per report\n", outcome->success ? "success" : "FAILED", latencyUs);
  std::printf("  wall time          %8.2f s\n", wall);
  std::printf("  CPU time           %8.2f s (%.0f %% of one core)\n", cpu, 100.0 * cpu / wall);
  std::printf("  reports            %8.0f (%u written, %u read), %.0f per second\n", reports,
              s.output_reports, s.input_reports, reports / wall);
  // Most of the wall time is the chip's pacing, not the link: every event that is not the one
  // awaited costs a 100 ms pause before the next read, and programming ends with a 1 s pause.
  std::printf("  events sent        %8zu\n", s.events.size());
  // Every record is read back before it is armed (and the image end after it is written). Its
  // cost is the difference to an update without it; the README has both figures.
  std::printf("  record read-backs  %8d words in %d round trips\n", wordReads - 1, roundTrips - 1);
  std::filesystem::remove_all(dir);
  return outcome->success ? 0 : 1;
}
