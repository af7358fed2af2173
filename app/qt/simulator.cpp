#include "app/qt/simulator.h"

#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QWidget>

#include "app/session/devices.h"

namespace veltisp::qt {

void BindSimulatorKeys(QWidget& window, app::SimulatedController& controller) {
  constexpr int kPlugDelayMs = 1000;
  // The timer and the shortcuts belong to the window: none of them fires once it is gone.
  QTimer::singleShot(kPlugDelayMs, &window, [&controller] { controller.Plug(); });
  auto* unplug = new QShortcut(QKeySequence(Qt::Key_F5), &window);
  QObject::connect(unplug, &QShortcut::activated, &window, [&controller] { controller.Unplug(); });
  auto* plug = new QShortcut(QKeySequence(Qt::Key_F6), &window);
  QObject::connect(plug, &QShortcut::activated, &window, [&controller] { controller.Plug(); });
}

}  // namespace veltisp::qt
