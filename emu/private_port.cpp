#include "emu/private_port.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace veltisp::emu {

PrivatePort::PrivatePort(VirtualControllerOptions options) {
  std::error_code ec;
  std::string dir = (std::filesystem::temp_directory_path(ec) / "veltisp-sim-XXXXXX").string();
  if (ec || !mkdtemp(dir.data())) return;
  dir_ = dir;
  options.dir = dir_;
  controller_ = std::make_unique<VirtualController>(std::move(options));
}

PrivatePort::~PrivatePort() {
  controller_.reset();  // unplugs: the socket is gone before its directory
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace veltisp::emu
