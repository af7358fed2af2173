// veltisp-emu: a stand-alone emulated controller for manual runs and end-to-end tests. It plugs one
// virtual controller into a directory of sockets (DIR/<vid>-<pid>-<name>), with --uhid into the
// kernel as a HID device (as root, with the uhid module), or with --gadget into a USB device
// controller as a configfs HID gadget (as root), and serves it until SIGINT or SIGTERM,
// or with --once until the first connection ends. SIGUSR1 pulls it out, SIGUSR2
// plugs it in again. Each finished connection gets a one-line summary on stderr; --flash-out saves
// the flash after each. With --replay CAPTURE it plays back a conversation the tool recorded
// instead of emulating the chip (recording.h), for one connection, and ends with status 1 when the
// tool wrote something the recording does not hold. It is a thin shell around VirtualController
// and holds no protocol logic.
// On Windows it serves a named pipe (see virtual_controller.h), Ctrl+C or Ctrl+Break stop it, and
// there is neither --uhid, --gadget nor an unplug signal.
#include <CLI/CLI.hpp>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "emu/recording.h"
#include "emu/settings.h"
#include "emu/virtual_controller.h"
#ifndef _WIN32
#include "emu/gadget_server.h"
#include "emu/uhid_server.h"
#endif

namespace {

using veltisp::emu::ControllerStats;
using veltisp::emu::VirtualController;
using veltisp::emu::VirtualControllerOptions;

constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: veltisp-emu --dir DIR [--name pad0] [--vid 1d79] [--pid 1234] [--chip-id 0x58560000]\n"
    "                   [--flash-out FILE] [--latency-us N] [--fault KIND=N ...]\n"
    "                   [--replug-after-ms N] [--once] [--verbose]\n"
    "       veltisp-emu --replay CAPTURE [--dir DIR | --uhid | --gadget] [--name, --vid, --pid,\n"
    "                   --latency-us, --flash-out, --verbose]\n"
    "                   plays back a capture of veltisp-cli --capture for one connection: each\n"
    "                   report the tool writes must be the recorded one and is answered as\n"
    "                   recorded; exit status 1 when the tool wrote something else\n"
    "       veltisp-emu --uhid [the same options but --dir, --name, --latency-us]\n"
    "                   a kernel HID device through /dev/uhid instead (root, uhid module)\n"
    "       veltisp-emu --gadget [--udc NAME] [the same options as --uhid]\n"
    "                   a USB HID gadget through configfs instead (root, a USB device\n"
    "                   controller such as dummy_hcd's; NAME defaults to the first one)\n"
    "       veltisp-emu --help | --version\n"
    "faults: drop-output=N corrupt-input=N silent-after=N unplug-after=N bad-check\n"
#ifdef _WIN32
    "Ctrl+C or Ctrl+Break stops it (--uhid and --gadget are Linux's)\n";
#else
    "signals: SIGUSR1 unplugs, SIGUSR2 plugs in again, SIGINT/SIGTERM stop\n";
#endif

struct CliOptions {
  VirtualControllerOptions server;
  std::string flash_out;
  bool once = false;
  bool uhid = false;  // a kernel HID device through /dev/uhid instead of a socket
  bool gadget = false;  // a USB HID gadget through configfs instead of a socket
  std::string udc;      // the USB device controller the gadget binds to (empty: the first)
  bool verbose = false;
  std::string replay;   // the capture to play back instead of the chip
};

using veltisp::emu::ParseFault;
using veltisp::emu::ParseNumber;

// Empty error on success; "help" or "version" when the usage or the version was asked for. The
// numbers are taken as text and read with the emulator's own rules, which refuse blanks and signs.
std::string ParseArgs(int argc, char** argv, CliOptions& o) {
  CLI::App cli("", "veltisp-emu");
  cli.set_help_flag();
  bool help = false;
  bool version = false;
  std::string name, vid, pid, chipId, latency, replug;
  std::vector<std::string> faults;
  cli.add_flag("-h,--help", help);
  cli.add_flag("--version", version);
  CLI::Option* uhidOption = cli.add_flag("--uhid", o.uhid);
  CLI::Option* gadgetOption = cli.add_flag("--gadget", o.gadget)->excludes(uhidOption);
  cli.add_option("--udc", o.udc)->needs(gadgetOption);
  cli.add_flag("--once", o.once);
  cli.add_flag("--verbose", o.verbose);
  cli.add_option("--dir", o.server.dir)->excludes(gadgetOption);
  CLI::Option* nameOption = cli.add_option("--name", name);
  cli.add_option("--vid", vid);
  cli.add_option("--pid", pid);
  CLI::Option* chipOption = cli.add_option("--chip-id", chipId);
  cli.add_option("--flash-out", o.flash_out);
  cli.add_option("--latency-us", latency);
  cli.add_option("--replug-after-ms", replug);
  CLI::Option* faultOption = cli.add_option("--fault", faults)->allow_extra_args(false);
  CLI::Option* replayOption = cli.add_option("--replay", o.replay)->excludes(chipOption)->excludes(faultOption);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  if (help) return "help";
  if (version) return "version";
  uint64_t n = 0;
  if (nameOption->count() > 0) {
    if (name.empty() || name.find('/') != std::string::npos) return "bad --name";
    o.server.name = name;
  }
  for (auto [option, text, field] : {std::tuple{"--vid", &vid, &o.server.vendor_id},
                                     std::tuple{"--pid", &pid, &o.server.product_id}}) {
    if (text->empty()) continue;
    if (!ParseNumber(*text, 16, 0xFFFF, n)) return std::string("bad ") + option + " (4 hex digits)";
    *field = static_cast<uint16_t>(n);
  }
  if (!chipId.empty()) {
    if (!ParseNumber(chipId, 0, UINT32_MAX, n)) return "bad --chip-id";
    o.server.controller.chip_id = static_cast<uint32_t>(n);
  }
  if (!latency.empty()) {
    if (!ParseNumber(latency, 10, UINT32_MAX, n)) return "bad --latency-us";
    o.server.latency_us = static_cast<uint32_t>(n);
  }
  if (!replug.empty()) {
    if (!ParseNumber(replug, 10, INT32_MAX, n)) return "bad --replug-after-ms";
    o.server.replug_after_ms = static_cast<int>(n);
  }
  std::string error;
  for (const std::string& fault : faults)
    if (!ParseFault(fault, o.server.controller.faults, error)) return error;
  if (o.server.dir.empty() && !o.uhid && !o.gadget) return "--dir is required";
  // An empty name would serve the chip instead, and a "replay" would pass whatever the tool does.
  if (replayOption->count() > 0 && o.replay.empty()) return "--replay needs a capture file";
  return {};
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

#ifdef _WIN32
// Set by the console control handler (a thread of Windows'), waited on by main.
HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  CliOptions o;
  const std::string error = ParseArgs(argc, argv, o);
  if (error == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (error == "version") {
    // The emulator carries no firmware; the second line names the image the tool of this build
    // writes into it.
    std::printf("veltisp-emu %s\n%s\n", VELTISP_VERSION, VELTISP_FIRMWARE_LINE);
    return 0;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "veltisp-emu: %s (try --help)\n", error.c_str());
    return kExitUsage;
  }

  if (!o.replay.empty()) {
    auto recording = std::make_shared<veltisp::emu::Recording>();
    if (std::string problem = veltisp::emu::LoadRecording(o.replay, *recording); !problem.empty()) {
      std::fprintf(stderr, "veltisp-emu: %s\n", problem.c_str());
      return kExitUsage;
    }
    if (recording->cut_line > 0)
      std::fprintf(stderr,
                   "veltisp-emu: line %zu of %s is cut short (the program that wrote it was stopped): "
                   "played up to the line before\n",
                   recording->cut_line, o.replay.c_str());
    if (std::string note = veltisp::emu::VersionNote(*recording, VELTISP_VERSION); !note.empty())
      std::fprintf(stderr, "veltisp-emu: note: %s\n", note.c_str());
    o.server.controller.replay = std::move(recording);
    // A recording is one conversation: once played, it has nothing more to answer.
    o.once = true;
  }

#ifdef _WIN32
  if (o.uhid || o.gadget) {
    std::fprintf(stderr, "veltisp-emu: --%s needs Linux (try --help)\n", o.uhid ? "uhid" : "gadget");
    return kExitUsage;
  }
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ended = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!g_stop || !ended || !SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
    std::fprintf(stderr, "veltisp-emu: cannot wait for Ctrl+C: error %lu\n", GetLastError());
    return 1;
  }
#else
  // Signals are taken through a signalfd in this thread; the server thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  const int ended_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd < 0 || ended_fd < 0) {
    std::fprintf(stderr, "veltisp-emu: %s\n", std::strerror(errno));
    return 1;
  }
#endif

  // Written before Plug() and only read by callbacks, which run after it.
  std::function<std::vector<uint8_t>()> flash;  // of whichever server runs
  ControllerStats before;  // counts at the end of the previous session (server thread only)
  uint32_t session = 0;
  const veltisp::emu::Recording* replay = o.server.controller.replay.get();
  std::atomic<bool> diverged{false};  // set on the server thread, read by main at the end
  if (o.verbose) {
    o.server.on_log = [](const std::string& line) { std::fprintf(stderr, "emu: %s\n", line.c_str()); };
  } else if (replay) {
    // Where a replay stops is said at once: the tool may wait a while before it gives up.
    o.server.on_log = [](const std::string& line) {
      if (line.rfind("replay", 0) == 0) std::fprintf(stderr, "veltisp-emu: %s\n", line.c_str());
    };
  }
  if (replay) {
    size_t written = 0, read = 0;
    for (const veltisp::emu::RecordedStep& step : replay->steps) {
      written += step.kind == veltisp::emu::RecordedStep::Kind::kWritten;
      read += step.kind == veltisp::emu::RecordedStep::Kind::kRead;
    }
    std::fprintf(stderr, "veltisp-emu: replaying %s: %zu reports the tool wrote, %zu it read\n",
                 o.replay.c_str(), written, read);
  }
  o.server.on_session_end = [&](const ControllerStats& s) {
    ++session;
    std::fprintf(stderr,
                 "veltisp-emu: session %u: %u block-start, %u program, %u block-end (%u passed, "
                 "%u failed), %u image-end, %u frames rejected, %s%s\n",
                 session, s.block_starts - before.block_starts, s.programs - before.programs,
                 s.block_ends - before.block_ends, s.checks_passed - before.checks_passed,
                 s.checks_failed - before.checks_failed, s.image_ends - before.image_ends,
                 s.frames_rejected - before.frames_rejected,
                 s.update_complete && s.image_ends > before.image_ends ? "complete" : "not complete",
                 s.session_ended ? "" : ", no closing packet");
    before = s;
    if (replay) {
      if (!s.replay_divergence.empty()) diverged = true;
      std::fprintf(stderr, "veltisp-emu: replay: %u reports the tool wrote matched the recording; %s\n",
                   s.replayed_outputs,
                   s.replay_changed_line > 0    ? "then the capture, changed by hand, no longer matched (above)"
                   : !s.replay_divergence.empty() ? "then it wrote one the recording does not hold (above)"
                   : s.replay_finished         ? "the whole recording was played"
                                                : "the tool stopped before the recording's end");
    }
    if (!o.flash_out.empty() && !WriteFile(o.flash_out, flash())) {
      std::fprintf(stderr, "veltisp-emu: cannot write %s: %s\n", o.flash_out.c_str(),
                   std::strerror(errno));
    }
#ifdef _WIN32
    SetEvent(ended);
  };
#else
    const uint64_t one = 1;
    if (write(ended_fd, &one, sizeof one) < 0) std::perror("veltisp-emu: eventfd");
  };

  if (o.uhid || o.gadget) {
    veltisp::emu::UhidOptions u;
    veltisp::emu::GadgetOptions g;
    veltisp::emu::HidDeviceOptions& common = o.uhid ? static_cast<veltisp::emu::HidDeviceOptions&>(u)
                                                    : static_cast<veltisp::emu::HidDeviceOptions&>(g);
    common.vendor_id = o.server.vendor_id;
    common.product_id = o.server.product_id;
    common.replug_after_ms = o.server.replug_after_ms;
    common.controller = o.server.controller;
    common.on_log = o.server.on_log;
    common.on_session_end = o.server.on_session_end;
    g.udc = o.udc;
    std::unique_ptr<veltisp::emu::HidDeviceServer> server;
    if (o.uhid) {
      server = std::make_unique<veltisp::emu::UhidServer>(u);
    } else {
      server = std::make_unique<veltisp::emu::GadgetServer>(g);
    }
    // By pointer, not through `server`: the destructor's unplug ends the session and saves the flash
    // while the unique_ptr already holds null.
    const veltisp::emu::HidDeviceServer* serving = server.get();
    flash = [serving] { return serving->Flash(); };
    if (!server->Plug()) {
      std::fprintf(stderr, "veltisp-emu: cannot plug in: %s\n", server->LastError().c_str());
      return 1;
    }
    const int served = server->Serve(signal_fd, o.once);
    if (served != 0) std::fprintf(stderr, "veltisp-emu: %s\n", server->LastError().c_str());
    server.reset();
    close(ended_fd);
    close(signal_fd);
    return served != 0 ? served : diverged ? 1 : 0;
  }
#endif

  int status = 0;
  {
    VirtualController server(o.server);
    flash = [&server] { return server.Flash(); };
    if (!server.Plug()) {
      std::fprintf(stderr, "veltisp-emu: cannot plug in %s: %s\n", server.SocketPath().c_str(),
                   server.LastError().c_str());
      return 1;
    }
    std::fprintf(stderr, "veltisp-emu: plugged in %s\n", server.SocketPath().c_str());
#ifdef _WIN32
    for (bool run = true; run;) {
      const HANDLE handles[2] = {g_stop, ended};
      const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 + 1) {
        if (o.once) run = false;
      } else if (woke == WAIT_OBJECT_0) {
        run = false;
      } else {
        std::fprintf(stderr, "veltisp-emu: wait failed: error %lu\n", GetLastError());
        status = 1;
        run = false;
      }
    }
  }
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  CloseHandle(ended);
  CloseHandle(g_stop);
  return status != 0 ? status : diverged ? 1 : 0;
}
#else
    for (bool run = true; run;) {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("veltisp-emu: poll");
        status = 1;
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        if (read(ended_fd, &count, sizeof count) > 0 && o.once) run = false;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(signal_fd, &info, sizeof info) != sizeof info) continue;
        if (info.ssi_signo == SIGUSR1) {
          server.Unplug();
          std::fprintf(stderr, "veltisp-emu: unplugged\n");
        } else if (info.ssi_signo == SIGUSR2) {
          if (server.Plug()) {
            std::fprintf(stderr, "veltisp-emu: plugged in %s\n", server.SocketPath().c_str());
          } else {
            std::fprintf(stderr, "veltisp-emu: cannot plug in: %s\n", server.LastError().c_str());
          }
        } else {
          run = false;
        }
      }
    }
  }
  close(ended_fd);
  close(signal_fd);
  return status != 0 ? status : diverged ? 1 : 0;
}
#endif
