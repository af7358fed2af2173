// GadgetServer without configfs: temporary folders stand in for configfs, /sys/class/udc and /dev,
// and a SOCK_SEQPACKET socket pair (which keeps report boundaries, as the gadget's node does) stands
// in for /dev/hidg0. The host end speaks the controller's wire bytes as hidraw carries them over
// USB, without the report ID. Checks the configfs writes byte for byte, plugging and unplugging
// through the UDC file, one exchange, the end of a session at the closing packet and at the unplug
// fault, and the failures to plug in.
#include "emu/gadget_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace veltisp::emu {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using veltisp::testing::ReadFile;

// The read of the identification word as the tool sends it, without the report ID.
const Bytes kIdReadBytes = {0x30, 0xFF, 0x0B, 0xAD, 0x00, 0x07, 0xFF, 0x02, 0x00, 0x60, 0xA2, 0xA1,
                       0x03, 0x9D};
// The chip's answer with the default identification word 0x58560000.
const Bytes kIdAnswerBytes = {0x30, 0xFF, 0x0A, 0xAD, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x00, 0x56, 0x58,
                         0xF2};
// The closing packet: command 0xAB, packet number 7, both little-endian.
const Bytes kClosingBytes = {0xAB, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};

Bytes Payload(const Bytes& head) {
  Bytes p(63, 0);
  std::copy(head.begin(), head.end(), p.begin());
  return p;
}

class GadgetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two controllers, listed out of order: the first by name is taken.
    fs::create_directories(root_ / "udc" / "dummy_udc.1");
    fs::create_directories(root_ / "udc" / "dummy_udc.0");
    fs::create_directories(root_ / "dev");
    // What configfs makes by itself: a gadget's and a configuration's strings folders, and the
    // function's device number. The gadget is thus already there, as one a killed run left.
    for (const char* udc : {"dummy_udc.0", "dummy_udc.1"}) {
      fs::create_directories(Gadget(udc) / "strings");
      fs::create_directories(Gadget(udc) / "configs" / "c.1" / "strings");
      fs::create_directories(Function(udc));
      std::ofstream(Function(udc) / "dev") << "240:0\n";
    }
    options_.configfs = (root_ / "cfg").string();
    options_.udc_dir = (root_ / "udc").string();
    options_.dev_dir = (root_ / "dev").string();
    options_.create_attribute_files = true;
    options_.node_wait_ms = 60;
    options_.name = "pad one";
    options_.serial = "SN-42";
    // Each open of /dev/hidg0 makes a new pair; the test keeps the host's end.
    options_.open_node = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(path);
      if (path != (root_ / "dev" / "hidg0").string() || !node_present_) {
        errno = ENOENT;
        return -1;
      }
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
      fcntl(pair[1], F_SETFL, O_NONBLOCK);  // the node is opened non-blocking
      host_ends_.push_back(pair[0]);
      return pair[1];
    };
    ASSERT_EQ(pipe(stop_pipe_), 0);
  }
  void TearDown() override {
    for (int fd : host_ends_) close(fd);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }

  // The gadget is named after the device controller it is bound to.
  fs::path Gadget(const std::string& udc = "dummy_udc.0") const {
    return root_ / "cfg" / ("veltisp-" + udc);
  }
  fs::path Function(const std::string& udc = "dummy_udc.0") const {
    return Gadget(udc) / "functions" / "hid.usb0";
  }
  int HostEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_ends_.empty() ? -1 : host_ends_.back();
  }
  // A pipe stands for the signalfd: Serve() reads a siginfo record from it.
  void SendSignal(int signo) {
    signalfd_siginfo info{};
    info.ssi_signo = static_cast<uint32_t>(signo);
    ASSERT_EQ(write(stop_pipe_[1], &info, sizeof info), static_cast<ssize_t>(sizeof info));
  }
  // What the host end receives next, waiting up to two seconds; empty at end of file.
  Bytes Receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return {0xEE};
    uint8_t buffer[128];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? Bytes{0xEE} : Bytes(buffer, buffer + n);
  }

  const testing::ScratchDir root_{"veltisp-gadget"};
  GadgetOptions options_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<int> host_ends_;
  bool node_present_ = true;
  int stop_pipe_[2] = {-1, -1};
};

TEST_F(GadgetServerTest, PlugWritesTheGadgetAndBindsItUnplugUnbindsIt) {
  {
    GadgetServer server(options_);
    ASSERT_TRUE(server.Plug()) << server.LastError();
    EXPECT_TRUE(server.IsPlugged());
    EXPECT_EQ(server.GadgetDir(), Gadget().string());
    const struct {
      const char* file;
      std::string bytes;
    } kWritten[] = {
        {"idVendor", "0x1d79\n"},
        {"idProduct", "0x1234\n"},
        {"bcdDevice", "0x0100\n"},
        {"bcdUSB", "0x0200\n"},
        {"strings/0x409/manufacturer", "veltisp emulator\n"},
        {"strings/0x409/product", "pad one\n"},
        {"strings/0x409/serialnumber", "SN-42\n"},
        {"functions/hid.usb0/protocol", "0\n"},
        {"functions/hid.usb0/subclass", "0\n"},
        {"functions/hid.usb0/report_length", "63\n"},
        {"configs/c.1/MaxPower", "100\n"},
        {"UDC", "dummy_udc.0\n"},
    };
    for (const auto& w : kWritten) EXPECT_EQ(ReadFile(Gadget() / w.file), w.bytes) << w.file;
    EXPECT_FALSE(ReadFile(Gadget() / "configs/c.1/strings/0x409/configuration").empty());
    const std::string desc = ReadFile(Function() / "report_desc");
    EXPECT_EQ(Bytes(desc.begin(), desc.end()),
              (Bytes{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                     0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x95, 0x3F, 0x09, 0x01, 0x91, 0x02, 0xC0}));
    EXPECT_EQ(fs::read_symlink(Gadget() / "configs/c.1/hid.usb0"), Function());
    EXPECT_EQ(opened_, std::vector<std::string>{(root_ / "dev" / "hidg0").string()});

    server.Unplug();
    EXPECT_FALSE(server.IsPlugged());
    EXPECT_EQ(ReadFile(Gadget() / "UDC"), "\n");
    EXPECT_EQ(Receive(HostEnd()), Bytes{}) << "the node stays open after the unplug";

    ASSERT_TRUE(server.Plug()) << server.LastError();
    EXPECT_EQ(ReadFile(Gadget() / "UDC"), "dummy_udc.0\n");
    EXPECT_EQ(opened_.size(), 2u);
  }
  // Taking the tree down starts at its leaf, the configuration's link to the function.
  EXPECT_FALSE(fs::is_symlink(Gadget() / "configs/c.1/hid.usb0"));
  EXPECT_EQ(ReadFile(Gadget() / "UDC"), "\n");
}

TEST_F(GadgetServerTest, AnswersA63ByteReportAndEndsTheSessionAtTheClosingPacket) {
  std::vector<ControllerStats> ended;
  options_.on_session_end = [&](const ControllerStats& s) { ended.push_back(s); };
  options_.udc = "dummy_udc.1";
  GadgetServer server(options_);
  ASSERT_TRUE(server.Plug()) << server.LastError();
  EXPECT_EQ(ReadFile(Gadget("dummy_udc.1") / "UDC"), "dummy_udc.1\n");
  int served = -1;
  std::thread serving([&] { served = server.Serve(stop_pipe_[0], true); });
  const int host = HostEnd();
  const Bytes read = Payload(kIdReadBytes);
  ASSERT_EQ(send(host, read.data(), read.size(), 0), 63);
  EXPECT_EQ(Receive(host), Payload(kIdAnswerBytes));
  const Bytes closing = Payload(kClosingBytes);
  ASSERT_EQ(send(host, closing.data(), closing.size(), 0), 63);
  serving.join();  // with `once`, the closing packet ends the session and Serve()
  EXPECT_EQ(served, 0) << server.LastError();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].output_reports, 2u);
  EXPECT_EQ(ended[0].input_reports, 1u);
  EXPECT_EQ(ended[0].closing_packet_number, 7u);
  EXPECT_TRUE(server.IsPlugged());
}

TEST_F(GadgetServerTest, TheUnplugFaultUnbindsClosesTheNodeAndEndsTheSession) {
  int sessions = 0;
  options_.on_session_end = [&](const ControllerStats&) { ++sessions; };
  options_.controller.faults.unplug_after = 1;
  GadgetServer server(options_);
  ASSERT_TRUE(server.Plug()) << server.LastError();
  int served = -1;
  std::thread serving([&] { served = server.Serve(stop_pipe_[0], false); });
  const int host = HostEnd();
  const Bytes read = Payload(kIdReadBytes);
  ASSERT_EQ(send(host, read.data(), read.size(), 0), 63);
  EXPECT_EQ(Receive(host), Bytes{}) << "the controller answered instead of going";
  SendSignal(SIGTERM);
  serving.join();
  EXPECT_EQ(served, 0) << server.LastError();
  EXPECT_EQ(sessions, 1);
  EXPECT_FALSE(server.IsPlugged());
  EXPECT_EQ(ReadFile(Gadget() / "UDC"), "\n");
}

TEST_F(GadgetServerTest, PlugFailsWithoutADeviceControllerOrANode) {
  fs::remove_all(root_ / "udc" / "dummy_udc.0");
  fs::remove_all(root_ / "udc" / "dummy_udc.1");
  {
    GadgetServer server(options_);
    EXPECT_FALSE(server.Plug());
    EXPECT_NE(server.LastError().find("no USB device controller"), std::string::npos)
        << server.LastError();
  }
  options_.udc = "dummy_udc.0";
  node_present_ = false;
  GadgetServer server(options_);
  EXPECT_FALSE(server.Plug());
  EXPECT_FALSE(server.IsPlugged());
  EXPECT_NE(server.LastError().find("hidg0"), std::string::npos) << server.LastError();
  // Waited for the node in steps rather than once, and left the gadget unbound.
  EXPECT_GT(opened_.size(), 1u);
  EXPECT_EQ(ReadFile(Gadget() / "UDC"), "\n");
}

}  // namespace
}  // namespace veltisp::emu
