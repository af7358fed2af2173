// --simulate: an emulated controller for trying the window without hardware.
//
// The controller is served in a private temporary directory that the window's virtual HID backend
// watches. It is plugged in about a second after start (so the window is first seen waiting), and
// its reports are paced like a USB link so that the progress moves at a pace a person can follow.
// F5 unplugs it and F6 plugs it back. Everything here runs on the window's thread; the emulator
// serves its socket from threads of its own.
#pragma once

#include <memory>
#include <string>

class QWidget;

namespace veltisp::emu {
class PrivatePort;
}

namespace veltisp::qt {

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The directory could be made; otherwise Problem() says why.
  bool Ready() const;
  const std::string& Problem() const { return m_problem; }
  // Where the controller is served: give it to the virtual backend.
  const std::string& Directory() const;

  // Plugs the controller in about a second from now and binds F5 (unplug) and F6 (plug in) on
  // `window`. The bindings call into this object, so it must outlive the window.
  void Start(QWidget& window);
  bool Plug();
  void Unplug();

 private:
  std::string m_problem;
  std::unique_ptr<emu::PrivatePort> m_port;
};

}  // namespace veltisp::qt
