// The window model's decisions (app/window_model.h): the keys, the close commands and the wait
// cursor, for both windows.
#include "app/window_model.h"

namespace veltisp::app {

const ControlPlacement* FindPlacement(int id) {
  for (const ControlPlacement& placement : kLayout)
    if (placement.id == id) return &placement;
  return nullptr;
}

bool IsPercentage(int id) {
  return id == kIdcDigitHundreds || id == kIdcDigitTens || id == kIdcDigitUnits ||
         id == kIdcPercent;
}

KeyAction ActOnKey(WindowKey key, const KeyContext& context) {
  switch (key) {
    case WindowKey::kF5:
    case WindowKey::kF6:
      // The simulated controller is the person's hand at the cable: it moves whatever the window
      // is doing, a pending command included.
      if (!context.simulated) return KeyAction::kPassOn;
      return key == WindowKey::kF5 ? KeyAction::kUnplug : KeyAction::kPlug;
    case WindowKey::kEnter:
      // Enter never ends the window: it presses Update when Update is there, else nothing.
      if (context.commandPending || !context.updateUsable) return KeyAction::kSwallow;
      return KeyAction::kPressUpdate;
    case WindowKey::kEscape:
      // Like a dialog's cancel, but never while an update runs: that is the close command's, which
      // asks first. A failure held until the unplug ends as an idle window does.
      return context.updateRunning ? KeyAction::kSwallow : KeyAction::kCancel;
    case WindowKey::kF1:
      // The reason a failure's line only summarises is in its tooltip, which a keyboard never
      // reaches: F1 shows it. Even while the failed command is held, since that is when it is there.
      return context.reasonShown ? KeyAction::kShowReason : KeyAction::kPassOn;
    case WindowKey::kCtrlM:
      // Ctrl+M belongs to the window and does nothing; other programs keep their own Ctrl+M.
      return KeyAction::kSwallow;
    case WindowKey::kOther:
      break;
  }
  return KeyAction::kPassOn;
}

bool Carry(KeyAction action, const KeyHands& hands) {
  const std::function<void()>* hand = nullptr;
  switch (action) {
    case KeyAction::kPassOn:
      return false;
    case KeyAction::kSwallow:
      return true;
    case KeyAction::kPressUpdate:
      hand = &hands.pressUpdate;
      break;
    case KeyAction::kCancel:
      hand = &hands.cancel;
      break;
    case KeyAction::kUnplug:
      hand = &hands.unplug;
      break;
    case KeyAction::kPlug:
      hand = &hands.plug;
      break;
    case KeyAction::kShowReason:
      hand = &hands.showReason;
      break;
  }
  if (hand && *hand) (*hand)();
  return true;
}

WindowModel::Close WindowModel::OnCloseCommand(bool updateRunning) {
  if (m_asking) return Close::kIgnore;
  if (!updateRunning) return Close::kNow;
  m_asking = true;
  m_withdrawn = false;
  return Close::kAsk;
}

bool WindowModel::Answered(bool yes) {
  const bool closes = m_asking && yes && !m_withdrawn;
  m_asking = false;
  m_withdrawn = false;
  return closes;
}

WindowModel::AfterChange WindowModel::Follow(bool commandPending, bool updateRunning) {
  AfterChange after{false, false};
  if (commandPending != m_waitCursor) {
    m_waitCursor = commandPending;
    after.cursorChanged = true;
  }
  // The question is about stopping the update: once the update has ended it no longer stands, and
  // the window stays to show how it ended. Closing again then closes at once.
  if (m_asking && !m_withdrawn && !updateRunning) {
    m_withdrawn = true;
    after.withdrawQuestion = true;
  }
  return after;
}

}  // namespace veltisp::app
