#include "emu/private_port.h"

#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>

#include <random>
#endif

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace veltisp::emu {

namespace {

#ifdef _WIN32
// Windows has no mkdtemp: try random names until one is new (create_directory answers false for
// a folder that exists, so two programs never share one).
bool MakePrivateDir(std::string* dir) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  std::random_device seed;
  std::mt19937_64 random(seed() ^ GetTickCount64() ^ GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "veltisp-sim-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    const std::filesystem::path path = temp / name;
    if (std::filesystem::create_directory(path, ec)) {
      *dir = path.string();
      return true;
    }
    if (ec) return false;
  }
  return false;
}
#else
bool MakePrivateDir(std::string* dir) {
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "veltisp-sim-XXXXXX").string();
  if (ec || !mkdtemp(path.data())) return false;
  *dir = path;
  return true;
}
#endif

}  // namespace

PrivatePort::PrivatePort(VirtualControllerOptions options, size_t count) {
  std::string dir;
  if (count == 0 || !MakePrivateDir(&dir)) return;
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
