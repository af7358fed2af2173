// The emulated controller as a kernel HID device: a poll loop over /dev/uhid and the caller's
// signalfd that feeds output reports to the model and sends its answers back as input reports.
#include "emu/uhid_server.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veltisp::emu {

namespace {

// One vendor-defined application collection with a 63-byte input and a 63-byte output report and
// no report IDs: hidraw then hands the tool 64-byte reports with ID 0 in front, and the kernel
// silently drops any input report that is not exactly 63 bytes long.
constexpr uint8_t kPayloadSize = kReportSize - 1;
constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,    // Usage Page (vendor-defined 0xFF00)
    0x09, 0x01,          // Usage (1)
    0xA1, 0x01,          // Collection (Application)
    0x15, 0x00,          //   Logical Minimum (0)
    0x26, 0xFF, 0x00,    //   Logical Maximum (255)
    0x75, 0x08,          //   Report Size (8 bits)
    0x95, kPayloadSize,  //   Report Count (63)
    0x09, 0x01,          //   Usage (1)
    0x81, 0x02,          //   Input (Data, Variable, Absolute)
    0x95, kPayloadSize,  //   Report Count (63)
    0x09, 0x01,          //   Usage (1)
    0x91, 0x02,          //   Output (Data, Variable, Absolute)
    0xC0,                // End Collection
};

void CopyText(uint8_t* field, size_t size, const std::string& text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

}  // namespace

UhidServer::UhidServer(UhidOptions options)
    : options_(std::move(options)), model_(options_.controller) {}

UhidServer::~UhidServer() {
  Unplug();
  if (uhid_fd_ >= 0) ::close(uhid_fd_);
}

// Lines carry the monotonic time, which in a guest without suspend is also its uptime, so a test
// can tell how long after an unplug the tool gave up.
void UhidServer::Say(const std::string& line) const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "veltisp-emu: [%ld.%03ld] %s\n", static_cast<long>(now.tv_sec),
               now.tv_nsec / 1000000, line.c_str());
}

bool UhidServer::SendEvent(const void* event) {
  // uhid takes one whole event per write and never writes part of one.
  for (;;) {
    if (::write(uhid_fd_, event, sizeof(uhid_event)) == static_cast<ssize_t>(sizeof(uhid_event))) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool UhidServer::Plug() {
  replug_at_.reset();
  if (plugged_) return true;
  if (uhid_fd_ < 0) {
    uhid_fd_ = ::open(options_.uhid_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (uhid_fd_ < 0) {
      last_error_ = "cannot open " + options_.uhid_path + ": " + std::strerror(errno) +
                    " (it needs the uhid module and root)";
      return false;
    }
  }
  uhid_event ev{};
  ev.type = UHID_CREATE2;
  CopyText(ev.u.create2.name, sizeof ev.u.create2.name, options_.name);
  CopyText(ev.u.create2.phys, sizeof ev.u.create2.phys, "veltisp-emu/uhid");
  CopyText(ev.u.create2.uniq, sizeof ev.u.create2.uniq, options_.serial);
  static_assert(sizeof kReportDescriptor <= sizeof ev.u.create2.rd_data);
  std::memcpy(ev.u.create2.rd_data, kReportDescriptor, sizeof kReportDescriptor);
  ev.u.create2.rd_size = sizeof kReportDescriptor;
  ev.u.create2.bus = BUS_USB;
  ev.u.create2.vendor = options_.vendor_id;
  ev.u.create2.product = options_.product_id;
  ev.u.create2.version = 0x0100;
  if (!SendEvent(&ev)) {
    last_error_ = std::string("cannot create the device: ") + std::strerror(errno);
    return false;
  }
  plugged_ = true;
  char line[96];
  std::snprintf(line, sizeof line, "plugged in as uhid device %04x:%04x", options_.vendor_id,
                options_.product_id);
  Say(line);
  return true;
}

void UhidServer::Unplug() {
  replug_at_.reset();
  if (!plugged_) return;
  uhid_event ev{};
  ev.type = UHID_DESTROY;
  if (!SendEvent(&ev)) Say(std::string("destroying the device failed: ") + std::strerror(errno));
  plugged_ = false;
  Say("unplugged");
  // A pulled cable ends the connection whether or not the tool has let go of its handle.
  if (in_session_) EndSession();
}

void UhidServer::BeginSession() {
  model_.BeginSession();
  in_session_ = true;
  outputs_this_session_ = 0;
  inputs_this_session_ = 0;
}

void UhidServer::EndSession() {
  in_session_ = false;
  ++sessions_ended_;
  PassOnLog();
  Say("session ended: " + std::to_string(outputs_this_session_) + " output reports, " +
      std::to_string(inputs_this_session_) + " input reports");
  if (options_.on_session_end) options_.on_session_end(model_.Stats());
}

void UhidServer::PassOnLog() {
  const std::vector<std::string>& log = model_.Log();
  // The model stops appending at its cap; start over if it ever shrinks.
  if (log_seen_ > log.size()) log_seen_ = 0;
  if (options_.on_log) {
    for (size_t i = log_seen_; i < log.size(); ++i) options_.on_log(log[i]);
  }
  log_seen_ = log.size();
}

void UhidServer::OnOutput(const uint8_t* data, size_t size) {
  if (!plugged_) return;
  if (!in_session_) BeginSession();  // an output report always comes through an open node
  // hidraw passes the leading report-ID byte of an unnumbered report through to uhid, so the model
  // sees the report exactly as the driver carries it. Should it ever come without, put the 0 back.
  uint8_t report[kReportSize] = {};
  if (size == kPayloadSize) {
    std::memcpy(report + 1, data, size);
    data = report;
    size = kReportSize;
  }
  ++outputs_this_session_;
  const uint32_t closing_before = model_.Stats().closing_packets;
  for (const Report& answer : model_.OnOutputReport(data, size)) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = kPayloadSize;
    std::memcpy(ev.u.input2.data, answer.data() + 1, kPayloadSize);
    if (SendEvent(&ev)) {
      ++inputs_this_session_;
    } else {
      Say(std::string("an input report was lost: ") + std::strerror(errno));
    }
  }
  PassOnLog();
  const ControllerStats& s = model_.Stats();
  if (s.closing_packets != closing_before) {
    Say("closing packet number " + std::to_string(s.closing_packet_number));
  }
  if (s.unplug_requested) {
    Say("unplug fault after output report " + std::to_string(outputs_this_session_));
    Unplug();
    if (options_.replug_after_ms >= 0) {
      replug_at_ = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(options_.replug_after_ms);
    }
  }
}

// Reads and handles one event from /dev/uhid: kHandled, kDrained when none is queued, kFailed
// when the descriptor itself failed.
UhidServer::Step UhidServer::HandleUhidEvent() {
  uhid_event ev;
  const ssize_t n = ::read(uhid_fd_, &ev, sizeof ev);
  if (n < 0) {
    if (errno == EINTR) return Step::kHandled;
    if (errno == EAGAIN) return Step::kDrained;
    last_error_ = "reading " + options_.uhid_path + ": " + std::strerror(errno);
    return Step::kFailed;
  }
  if (n < static_cast<ssize_t>(sizeof ev.type)) return Step::kHandled;
  switch (ev.type) {
    case UHID_OPEN:
      if (plugged_) BeginSession();
      break;
    case UHID_CLOSE:
      if (in_session_) EndSession();
      break;
    case UHID_OUTPUT:
      if (ev.u.output.rtype == UHID_OUTPUT_REPORT) OnOutput(ev.u.output.data, ev.u.output.size);
      break;
    case UHID_GET_REPORT: {
      // The controller has no feature reports; answer at once so the kernel does not wait.
      uhid_event reply{};
      reply.type = UHID_GET_REPORT_REPLY;
      reply.u.get_report_reply.id = ev.u.get_report.id;
      reply.u.get_report_reply.err = EIO;
      SendEvent(&reply);
      break;
    }
    case UHID_SET_REPORT: {
      uhid_event reply{};
      reply.type = UHID_SET_REPORT_REPLY;
      reply.u.set_report_reply.id = ev.u.set_report.id;
      reply.u.set_report_reply.err = EIO;
      SendEvent(&reply);
      break;
    }
    default:  // UHID_START, UHID_STOP: nothing to do
      break;
  }
  return Step::kHandled;
}

int UhidServer::Serve(int signal_fd, bool once) {
  // uhid queues at most 32 events and drops output reports beyond that without telling the writer,
  // where a USB device would hold the host back by not taking the next transfer. To keep up with a
  // tool that writes reports back to back, the server asks to be woken ahead of ordinary threads.
  sched_param realtime{};
  realtime.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &realtime) != 0) {
    Say(std::string("no real-time priority (") + std::strerror(errno) +
        "): output reports may be lost if the tool writes faster than they are handled");
  }
  for (;;) {
    int timeout_ms = -1;
    if (replug_at_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *replug_at_ - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {uhid_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, uhid_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      last_error_ = std::string("poll: ") + std::strerror(errno);
      return 1;
    }
    if (replug_at_ && std::chrono::steady_clock::now() >= *replug_at_ && !Plug()) return 1;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
          Unplug();
        } else if (info.ssi_signo == SIGUSR2) {
          if (!Plug()) Say("cannot plug in: " + last_error_);
        } else {
          return 0;
        }
      }
    }
    if (uhid_fd_ >= 0 && (fds[1].revents & POLLIN)) {
      const uint32_t ended = sessions_ended_;
      Step step;
      while ((step = HandleUhidEvent()) == Step::kHandled) {
      }
      if (step == Step::kFailed) return 1;
      if (once && sessions_ended_ != ended) return 0;
    }
    if (uhid_fd_ >= 0 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      last_error_ = options_.uhid_path + " failed";
      return 1;
    }
  }
}

}  // namespace veltisp::emu
