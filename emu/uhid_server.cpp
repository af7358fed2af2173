// The emulated controller as a kernel HID device: the uhid events that plug it in and pull it out,
// and the ones that carry reports between the model and the kernel.
#include "emu/uhid_server.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veltisp::emu {

namespace {

void CopyText(uint8_t* field, size_t size, const std::string& text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

}  // namespace

UhidServer::UhidServer(UhidOptions options)
    : HidDeviceServer(options), options_(std::move(options)) {}

UhidServer::~UhidServer() {
  Unplug();
  if (uhid_fd_ >= 0) ::close(uhid_fd_);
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
  CancelReplug();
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
  CancelReplug();
  if (!plugged_) return;
  uhid_event ev{};
  ev.type = UHID_DESTROY;
  if (!SendEvent(&ev)) Say(std::string("destroying the device failed: ") + std::strerror(errno));
  plugged_ = false;
  Say("unplugged");
  // A pulled cable ends the connection whether or not the tool has let go of its handle.
  if (in_session_) EndSession();
}

bool UhidServer::SendInput(const uint8_t* payload) {
  uhid_event ev{};
  ev.type = UHID_INPUT2;
  ev.u.input2.size = kPayloadSize;
  std::memcpy(ev.u.input2.data, payload, kPayloadSize);
  return SendEvent(&ev);
}

// Reads and handles one event from /dev/uhid: kHandled, kDrained when none is queued, kFailed
// when the descriptor itself failed.
UhidServer::Step UhidServer::HandleDeviceEvent() {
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

void UhidServer::PrepareToServe() {
  // uhid queues at most 32 events and drops output reports beyond that without telling the writer,
  // where a USB device would hold the host back by not taking the next transfer. To keep up with a
  // tool that writes reports back to back, the server asks to be woken ahead of ordinary threads.
  sched_param realtime{};
  realtime.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &realtime) != 0) {
    Say(std::string("no real-time priority (") + std::strerror(errno) +
        "): output reports may be lost if the tool writes faster than they are handled");
  }
}

}  // namespace veltisp::emu
