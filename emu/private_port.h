// A virtual controller in a private directory of its own: the directory is made in the system's
// temporary folder when the port is built and removed, with the socket, when it goes. For programs
// that show the whole job without hardware (--simulate); tests make their own directories.
#pragma once

#include <memory>
#include <string>

#include "emu/virtual_controller.h"

namespace veltisp::emu {

class PrivatePort {
 public:
  // `options.dir` is ignored: the port makes its own directory. Ready() says whether it could.
  explicit PrivatePort(VirtualControllerOptions options);
  ~PrivatePort();
  PrivatePort(const PrivatePort&) = delete;
  PrivatePort& operator=(const PrivatePort&) = delete;

  bool Ready() const { return controller_ != nullptr; }
  const std::string& Dir() const { return dir_; }
  // The controller served in Dir(); only when Ready().
  VirtualController& Controller() { return *controller_; }

 private:
  std::string dir_;
  std::unique_ptr<VirtualController> controller_;
};

}  // namespace veltisp::emu
