#include "emu/private_port.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace veltisp::emu {

PrivatePort::PrivatePort(VirtualControllerOptions options, size_t count) {
  std::error_code ec;
  std::string dir = (std::filesystem::temp_directory_path(ec) / "veltisp-sim-XXXXXX").string();
  if (ec || count == 0 || !mkdtemp(dir.data())) return;
  dir_ = dir;
  options.dir = dir_;
  const std::string name = options.name;
  for (size_t i = 0; i < count; ++i) {
    if (count > 1) options.name = name + std::to_string(i + 1);
    controllers_.push_back(std::make_unique<VirtualController>(options));
  }
}

PrivatePort::~PrivatePort() {
  controllers_.clear();  // unplugs: the sockets are gone before their directory
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace veltisp::emu
