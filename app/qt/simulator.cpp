// The emulated controller behind --simulate, its private directory, and the F5/F6 keys.
#include "app/qt/simulator.h"

#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QWidget>

#include "base/trace.h"
#include "emu/private_port.h"

namespace veltisp::qt {
namespace {

// About the time a USB full-speed interrupt endpoint takes per report: the whole image then
// takes long enough for the bar and the percentage to be watched.
constexpr uint32_t kReportLatencyUs = 1000;
constexpr int kPlugDelayMs = 1000;

}  // namespace

Simulator::Simulator() {
  emu::VirtualControllerOptions options;
  options.name = "sim";
  options.latency_us = kReportLatencyUs;
  m_port = std::make_unique<emu::PrivatePort>(options);
  if (!m_port->Ready()) m_problem = "cannot make a directory for the emulated controller";
}

Simulator::~Simulator() = default;

bool Simulator::Ready() const { return m_port->Ready(); }
const std::string& Simulator::Directory() const { return m_port->Dir(); }

void Simulator::Start(QWidget& window) {
  // The timer and the shortcuts belong to the window: none of them fires once it is gone.
  QTimer::singleShot(kPlugDelayMs, &window, [this] { Plug(); });
  auto* unplug = new QShortcut(QKeySequence(Qt::Key_F5), &window);
  QObject::connect(unplug, &QShortcut::activated, &window, [this] { Unplug(); });
  auto* plug = new QShortcut(QKeySequence(Qt::Key_F6), &window);
  QObject::connect(plug, &QShortcut::activated, &window, [this] { Plug(); });
}

bool Simulator::Plug() {
  if (!Ready()) return false;
  emu::VirtualController& controller = m_port->Controller();
  if (!controller.Plug()) {
    TraceLine("Simulated controller not plugged in: " + controller.LastError());
    return false;
  }
  TraceLine("Simulated controller plugged in: " + controller.SocketPath());
  return true;
}

void Simulator::Unplug() {
  if (!Ready()) return;
  m_port->Controller().Unplug();
  TraceLine("Simulated controller unplugged");
}

}  // namespace veltisp::qt
