// Virtual controllers in a private directory of their own: the directory is made in the system's
// temporary folder when the port is built and removed, with the sockets, when it goes. For programs
// that show the whole job without hardware (--simulate, --simulate=N); tests make their own
// directories.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emu/virtual_controller.h"

namespace veltisp::emu {

class PrivatePort {
 public:
  // `options.dir` is ignored: the port makes its own directory. Ready() says whether it could.
  // With more than one controller, each is named after `options.name` with its number from 1
  // ("sim1", "sim2", ...); a single one keeps the name as it is.
  explicit PrivatePort(VirtualControllerOptions options, size_t count = 1);
  ~PrivatePort();
  PrivatePort(const PrivatePort&) = delete;
  PrivatePort& operator=(const PrivatePort&) = delete;

  bool Ready() const { return !controllers_.empty(); }
  const std::string& Dir() const { return dir_; }
  size_t Count() const { return controllers_.size(); }
  // A controller served in Dir(), numbered from 0; only when Ready().
  VirtualController& Controller(size_t index = 0) { return *controllers_.at(index); }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<VirtualController>> controllers_;
};

}  // namespace veltisp::emu
