// The emulated controller behind --simulate, its private directory, and the F5/F6 keys.
#include "app/qt/simulator.h"

#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QWidget>

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "base/trace.h"
#include "emu/virtual_controller.h"

namespace veltisp::qt {
namespace {

// About the time a USB full-speed interrupt endpoint takes per report: the whole image then
// takes long enough for the bar and the percentage to be watched.
constexpr uint32_t kReportLatencyUs = 1000;
constexpr int kPlugDelayMs = 1000;

}  // namespace

Simulator::Simulator() {
  std::error_code ec;
  std::string dir = (std::filesystem::temp_directory_path(ec) / "veltisp-sim-XXXXXX").string();
  if (ec || !mkdtemp(dir.data())) {
    m_problem = "cannot make a directory for the emulated controller";
    return;
  }
  m_dir = dir;
  emu::VirtualControllerOptions options;
  options.dir = m_dir;
  options.name = "sim";
  options.latency_us = kReportLatencyUs;
  m_controller = std::make_unique<emu::VirtualController>(options);
}

Simulator::~Simulator() {
  m_controller.reset();
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

void Simulator::Start(QWidget& window) {
  // The timer and the shortcuts belong to the window: none of them fires once it is gone.
  QTimer::singleShot(kPlugDelayMs, &window, [this] { Plug(); });
  auto* unplug = new QShortcut(QKeySequence(Qt::Key_F5), &window);
  QObject::connect(unplug, &QShortcut::activated, &window, [this] { Unplug(); });
  auto* plug = new QShortcut(QKeySequence(Qt::Key_F6), &window);
  QObject::connect(plug, &QShortcut::activated, &window, [this] { Plug(); });
}

bool Simulator::Plug() {
  if (!m_controller) return false;
  if (!m_controller->Plug()) {
    TraceLine("Simulated controller not plugged in: " + m_controller->LastError());
    return false;
  }
  TraceLine("Simulated controller plugged in: " + m_controller->SocketPath());
  return true;
}

void Simulator::Unplug() {
  if (!m_controller) return;
  m_controller->Unplug();
  TraceLine("Simulated controller unplugged");
}

}  // namespace veltisp::qt
