// Serves a ControllerModel as a virtual HID device: a SOCK_SEQPACKET Unix socket named
// DIR/<vid>-<pid>-<name> (four lower-case hex digits each) stands for one attached controller. The
// tool connects to open it; every datagram is one report exactly as the HID driver carries it,
// 64 bytes with the report ID in byte 0, in both directions. The socket file existing means plugged
// in; removing it and closing the connection means unplugged. On Windows, which has no such
// sockets (and Wine cannot list pipes), DIR/<vid>-<pid>-<name> is a small file holding the name of
// a message-mode named pipe (one message per report) that the controller serves. One connection
// is served at a time; each new connection is a new session of the same model, so the flash
// persists across reconnects.
//
// All sockets (pipes) live on one background thread that blocks in poll() (on Windows in
// WaitForMultipleObjects); the public calls are thread-safe and may come from any thread. It is
// not a HID backend of the tool and knows nothing about the chip protocol: that is the model's
// business.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/controller_model.h"

namespace veltisp::emu {

constexpr uint16_t kDefaultVendorId = 0x1D79;
constexpr uint16_t kDefaultProductId = 0x1234;

struct VirtualControllerOptions {
  std::string dir;  // the directory that stands for the machine's USB ports; must exist
  std::string name = "pad0";
  uint16_t vendor_id = kDefaultVendorId;
  uint16_t product_id = kDefaultProductId;
  // Each report, in either direction, takes at least this long, like an interrupt endpoint.
  uint32_t latency_us = 0;
  // After the unplug fault has pulled the controller out, plug it in again after this long
  // (negative: stay unplugged until Plug()).
  int replug_after_ms = -1;
  ControllerConfig controller;
  // Called on the server thread, outside the server's lock, for every line the model logs.
  std::function<void(const std::string&)> on_log;
  // Called on the server thread, outside the server's lock, when a connection has ended (the
  // tool closed it, or Unplug() or the unplug fault cut it), with the model's counts at that time.
  std::function<void(const ControllerStats&)> on_session_end;
};

// "<vid>-<pid>-<name>", IDs as four lower-case hex digits: the name of the controller's file in
// the directory (the socket itself, or on Windows a file naming the pipe).
std::string VirtualControllerFileName(const VirtualControllerOptions& options);

class VirtualController {
 public:
  explicit VirtualController(VirtualControllerOptions options);
  // Unplugs (the socket file is removed) and stops the server thread.
  ~VirtualController();
  VirtualController(const VirtualController&) = delete;
  VirtualController& operator=(const VirtualController&) = delete;

  // Creates the socket file and starts accepting connections. True when the controller is
  // plugged in on return (also when it already was); false with the reason in LastError().
  bool Plug();
  // Closes the connection, if any, and removes the socket file. Returns once both are done.
  void Unplug();
  bool IsPlugged() const;

  // Changes the pacing of the reports from the next one on (the options' latency_us at first), so
  // that a caller can slow the exchange down only for the stretch it wants to watch.
  void SetLatency(std::chrono::microseconds latency);

  std::string SocketPath() const;
  std::string LastError() const;

  // Snapshots of the model, taken under the server's lock.
  ControllerStats Stats() const;
  std::vector<uint8_t> Flash() const;
  std::vector<std::string> Log() const;

  // Connections that have ended so far; waits until at least `count` have, or the time is up.
  uint32_t SessionsEnded() const;
  bool WaitForSessionsEnded(uint32_t count, std::chrono::milliseconds timeout) const;

 private:
  enum class Want { kPlugged, kUnplugged, kStop };
  struct Request {
    Want want;
    uint64_t id;
  };

  using SteadyClock = std::chrono::steady_clock;

  // What one wait of the server thread brought.
  struct Wake {
    enum class What {
      kNothing,     // a request, a time that is up, a wait that failed: look again
      kConnected,   // a host has connected: a new session begins
      kCanSend,     // the host can take the next answer now
      kReport,      // the host wrote `report`, `size` bytes
      kHostGone,    // the host let go; what it wrote before that may still wait to be read
      kHostClosed,  // the host hung up with nothing left unread
    };
    What what = What::kNothing;
    const uint8_t* report = nullptr;  // the transport's buffer, good until the next wait
    size_t size = 0;
  };
  enum class Sent { kDone, kLater, kHostGone };

  // The server thread's loop, the same on every system: requests, pacing, the model's sessions
  // and answers, the unplug fault.
  void Serve();
  // The transport's part of the loop, on the server thread. Waits for a request, for the host
  // (a connection, a report, room for the answer when `answering`) or for `timeout` (none: no
  // limit); while `pacing` the connection is left alone.
  Wake WaitForHost(bool pacing, bool answering, std::optional<std::chrono::nanoseconds> timeout);
  // Sends one answer; kLater when the host cannot take it just now.
  Sent SendAnswer(const Report& report);
  bool Connected() const;  // a host is connected

  bool Submit(Want want);
  // Tells the server thread that a request waits; false with the reason when it cannot.
  bool WakeServer(std::string* error);
  // Runs a request on the server thread; false when it was the stop request.
  bool Carry(Want want);
  bool Listening() const;  // plugged in: the socket (pipe) takes connections
  bool OpenListener();
  void CloseListener();
  void EndConnection();
  // Closes the connection of the session that ends; false when there was none.
  bool CloseConnection();
  // Feeds the model every report the host wrote before it hung up, answering none of them.
  void TakeWhatTheHostSent();
  void PassOnLog();

  VirtualControllerOptions options_;
  std::string path_;
  std::atomic<int64_t> latency_us_;  // read by the server thread for each report

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  ControllerModel model_;           // guarded by mu_
  std::vector<Request> requests_;   // guarded by mu_
  uint64_t next_request_ = 1;       // guarded by mu_
  uint64_t done_request_ = 0;       // guarded by mu_
  bool plugged_ = false;            // guarded by mu_
  std::string last_error_;          // guarded by mu_
  uint32_t sessions_ended_ = 0;     // guarded by mu_

  // Owned by the server thread alone (the wake-up is the callers' too).
#ifdef _WIN32
  struct Pipe;                  // the pipe's handle and its transfers in flight
  void* wake_event_ = nullptr;  // requests and stop
  std::unique_ptr<Pipe> pipe_;  // while plugged in
  bool connected_ = false;
  // Starts the next wait for a host, or the next read of its reports; false when the pipe broke.
  bool ArmPipe();
#else
  int wake_fd_ = -1;  // eventfd: requests and stop
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint8_t received_[4096] = {};  // the host's last datagram
#endif
  size_t log_seen_ = 0;
  std::deque<Report> outgoing_;
  std::thread thread_;
};

}  // namespace veltisp::emu
