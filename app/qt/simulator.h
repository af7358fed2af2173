// --simulate in the window: the emulated controller is plugged in about a second after start (so
// the window is first seen waiting), F5 unplugs it and F6 plugs it back. The controller itself,
// paced like a USB link, is the session's.
#pragma once

class QWidget;

namespace veltisp::app {
class SimulatedController;
}

namespace veltisp::qt {

// Binds the timer and the keys on `window`; `controller` must outlive the window's event loop.
void BindSimulatorKeys(QWidget& window, app::SimulatedController& controller);

}  // namespace veltisp::qt
