// The emulated controller as a USB HID gadget: the configfs tree that describes the device, the
// UDC file that plugs it in and pulls it out, and the reports on /dev/hidgN.
#include "emu/gadget_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace veltisp::emu {

namespace {

constexpr char kFunction[] = "functions/hid.usb0";
constexpr char kConfig[] = "configs/c.1";
constexpr char kStrings[] = "strings/0x409";
// f_hid holds an input report until the host's next interrupt transfer takes it, and usbhid polls
// only while the hidraw node is open: an answer the host does not collect within this long is lost.
constexpr int kInputWaitMs = 1000;

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

void SleepMs(long ms) {
  timespec pause{0, ms * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

GadgetServer::GadgetServer(GadgetOptions options)
    : HidDeviceServer(options), options_(std::move(options)) {
  if (!options_.open_node) {
    options_.open_node = [](const std::string& path) {
      return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    };
  }
}

GadgetServer::~GadgetServer() {
  Unplug();
  if (created_) RemoveGadget();
}

bool GadgetServer::MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  last_error_ = "cannot make " + path + ": " + std::strerror(errno);
  return false;
}

// configfs takes an attribute's value in one write(); a value split over two would be read as two.
bool GadgetServer::WriteAttribute(const std::string& path, const void* bytes, size_t size) {
  const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (options_.create_attribute_files ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  bool ok = fd >= 0;
  if (ok) {
    ssize_t n;
    while ((n = ::write(fd, bytes, size)) < 0 && errno == EINTR) {
    }
    ok = n == static_cast<ssize_t>(size);
    if (n >= 0 && !ok) errno = EIO;
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  if (!ok) last_error_ = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}

bool GadgetServer::WriteAttribute(const std::string& path, const std::string& text) {
  return WriteAttribute(path, text.data(), text.size());
}

bool GadgetServer::CreateGadget() {
  const std::string& g = gadget_dir_;
  // A gadget of the same name left by a run that was killed may still be bound, and f_hid refuses
  // new attributes while its function is linked into a configuration: take it down first.
  struct stat st{};
  if (::stat(g.c_str(), &st) == 0) {
    WriteAttribute(g + "/UDC", "\n");
    RemoveGadget();
  }
  const std::string function = g + "/" + kFunction;
  const std::string config = g + "/" + kConfig;
  const std::string link = config + "/hid.usb0";
  if (!MakeDir(g) || !MakeDir(g + "/" + kStrings) || !MakeDir(function) || !MakeDir(config) ||
      !MakeDir(config + "/" + kStrings)) {
    return false;
  }
  created_ = true;
  const bool written =
      WriteAttribute(g + "/idVendor", "0x" + Hex4(options_.vendor_id) + "\n") &&
      WriteAttribute(g + "/idProduct", "0x" + Hex4(options_.product_id) + "\n") &&
      WriteAttribute(g + "/bcdDevice", "0x0100\n") && WriteAttribute(g + "/bcdUSB", "0x0200\n") &&
      WriteAttribute(g + "/" + kStrings + "/manufacturer", "veltisp emulator\n") &&
      WriteAttribute(g + "/" + kStrings + "/product", options_.name + "\n") &&
      WriteAttribute(g + "/" + kStrings + "/serialnumber", options_.serial + "\n") &&
      WriteAttribute(function + "/protocol", "0\n") &&
      WriteAttribute(function + "/subclass", "0\n") &&
      WriteAttribute(function + "/report_length", std::to_string(kPayloadSize) + "\n") &&
      WriteAttribute(function + "/report_desc", kReportDescriptor, sizeof kReportDescriptor) &&
      WriteAttribute(config + "/MaxPower", "100\n") &&
      WriteAttribute(config + "/" + kStrings + "/configuration", "veltisp controller\n");
  if (!written) return false;
  if (::symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
    last_error_ = "cannot link " + function + " into " + config + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// configfs wants the tree taken down from the leaves, and rmdir of a gadget folder also removes the
// attribute files the kernel made in it. Parts that are missing are no error.
void GadgetServer::RemoveGadget() {
  const std::string& g = gadget_dir_;
  ::unlink((g + "/" + kConfig + "/hid.usb0").c_str());
  for (const std::string& dir : {g + "/" + kConfig + "/" + kStrings, g + "/" + kConfig,
                                 g + "/" + kFunction, g + "/" + kStrings, g}) {
    ::rmdir(dir.c_str());
  }
  created_ = false;
}

bool GadgetServer::FindUdc() {
  if (!options_.udc.empty()) {
    udc_ = options_.udc;
    return true;
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(options_.udc_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  if (names.empty()) {
    last_error_ = "no USB device controller in " + options_.udc_dir +
                  " (the dummy_hcd module makes one)";
    return false;
  }
  udc_ = *std::min_element(names.begin(), names.end());
  return true;
}

// The function's dev attribute says "MAJOR:MINOR", and f_hid names its node hidg<MINOR>, so the
// minor number names the node without walking /sys/class/hidg. The node appears when the gadget
// binds, a little after the UDC write returns.
bool GadgetServer::OpenNode() {
  const std::string dev_file = gadget_dir_ + "/" + kFunction + "/dev";
  std::ifstream in(dev_file);
  unsigned major = 0, minor = 0;
  char colon = 0;
  if (!(in >> major >> colon >> minor) || colon != ':') {
    last_error_ = "cannot read the device number from " + dev_file;
    return false;
  }
  node_path_ = options_.dev_dir + "/hidg" + std::to_string(minor);
  constexpr int kStepMs = 15;
  for (int waited = 0;; waited += kStepMs) {
    node_fd_ = options_.open_node(node_path_);
    if (node_fd_ >= 0) return true;
    if (errno != ENOENT || waited >= options_.node_wait_ms) break;
    SleepMs(kStepMs);
  }
  last_error_ = "cannot open " + node_path_ + ": " + std::strerror(errno);
  return false;
}

bool GadgetServer::Plug() {
  CancelReplug();
  if (plugged_) return true;
  if (udc_.empty() && !FindUdc()) return false;
  // Named after its device controller, which holds one gadget at a time: two emulators with the
  // same IDs on two controllers (two identical controllers plugged in) keep apart, and a gadget
  // left on this controller by a run that was killed is the one taken over.
  if (gadget_dir_.empty()) gadget_dir_ = options_.configfs + "/veltisp-" + udc_;
  if (!created_ && !CreateGadget()) return false;
  if (!WriteAttribute(gadget_dir_ + "/UDC", udc_ + "\n")) return false;
  if (!OpenNode()) {
    WriteAttribute(gadget_dir_ + "/UDC", "\n");
    return false;
  }
  plugged_ = true;
  Say("plugged in as USB gadget " + Hex4(options_.vendor_id) + ":" + Hex4(options_.product_id) +
      " on " + udc_);
  return true;
}

void GadgetServer::Unplug() {
  CancelReplug();
  if (!plugged_) return;
  if (!WriteAttribute(gadget_dir_ + "/UDC", "\n")) Say("unbinding failed: " + last_error_);
  ::close(node_fd_);
  node_fd_ = -1;
  plugged_ = false;
  Say("unplugged");
  if (in_session_) EndSession();
}

// Each read of the node gives one output report as the host's interrupt transfer carried it.
GadgetServer::Step GadgetServer::HandleDeviceEvent() {
  if (node_fd_ < 0) return Step::kDrained;  // the report before pulled the controller out
  uint8_t report[kReportSize + 1];
  const ssize_t n = ::read(node_fd_, report, sizeof report);
  if (n < 0) {
    if (errno == EINTR) return Step::kHandled;
    if (errno == EAGAIN) return Step::kDrained;
    last_error_ = "reading " + node_path_ + ": " + std::strerror(errno);
    return Step::kFailed;
  }
  if (n == 0) {
    last_error_ = node_path_ + " closed";
    return Step::kFailed;
  }
  if (OnOutput(report, static_cast<size_t>(n)) && in_session_) EndSession();
  return Step::kHandled;
}

// f_hid takes one input report at a time and refuses the next (EAGAIN) until the host has
// collected the one before: wait for room rather than lose an answer.
bool GadgetServer::SendInput(const uint8_t* payload) {
  for (;;) {
    const ssize_t n = ::write(node_fd_, payload, kPayloadSize);
    if (n == kPayloadSize) return true;
    if (n >= 0) {
      errno = EIO;  // a report is taken whole or not at all; a part would be a different report
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd room{node_fd_, POLLOUT, 0};
    const int ready = ::poll(&room, 1, kInputWaitMs);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0 && errno != EINTR) return false;
  }
}

}  // namespace veltisp::emu
