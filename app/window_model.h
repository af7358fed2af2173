// What both windows, the Linux one and the Windows one, do alike, written once and free of any
// toolkit: where each control sits and what it starts as, which words it carries, what a key or a
// click does while a command is pending, when the window may close and when the question asked
// before closing no longer stands, when the wait cursor changes, and the simulated controller's
// keys.
//
// A window keeps only what its toolkit needs: painting, making its widgets from kLayout, and the
// mapping from control ids to those widgets. It turns a toolkit event into a WindowKey, asks the
// model, and carries out the answer; so a change of behaviour is made here and tested once
// (tests/app/window_model_test.cpp), without a display.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controls.h"
#include "res/picture_text.h"

namespace veltisp::app {

// ---- the layout ----

// What kind of widget a control is; the window picks its toolkit's widget for each.
enum class ControlKind {
  kPicture,   // shows one picture of the catalogue, named by its words for assistive technology
  kButton,    // a push button with a caption
  kProgress,  // a progress bar; its words are its name for assistive technology
  kText,      // a line of words
};

// One control: its id, its kind, its words (a button's caption, a line's text, a progress bar's
// name), its rectangle in dialog units (app/window_fit.h says how many pixels one is), and whether
// it shows before the driver takes over.
struct ControlPlacement {
  int id;
  ControlKind kind;
  std::string_view words;
  int x, y, w, h;
  bool shown;
};

// The client area in dialog units.
inline constexpr int kClientUnitsX = 721;
inline constexpr int kClientUnitsY = 402;

// Every control of the window, in the order the windows make them: that order is the keyboard's
// tab order and, where controls overlap, the later one lies on top.
inline constexpr ControlPlacement kLayout[] = {
    {kIdcUnusedPicture, ControlKind::kPicture, "", 277, 80, 170, 253, false},
    {kIdcStatusPicture, ControlKind::kPicture, "", 277, 80, 170, 253, true},
    {kIdcExit, ControlKind::kButton, "Exit", 335, 336, 50, 22, true},
    {kIdcUpdate, ControlKind::kButton, "Update", 335, 336, 51, 22, false},
    // Only where the person must choose the controller for the program (a browser's WebHID).
    {kIdcChoose, ControlKind::kButton, "Choose controller...", 232, 336, 96, 22, false},
    {kIdcDigitHundreds, ControlKind::kPicture, "", 497, 353, 7, 10, true},
    {kIdcDigitTens, ControlKind::kPicture, "", 507, 353, 7, 10, true},
    {kIdcDigitUnits, ControlKind::kPicture, "", 517, 353, 7, 10, true},
    {kIdcPercent, ControlKind::kPicture, "", 527, 353, 13, 10, true},
    {kIdcResultMark, ControlKind::kPicture, "", 443, 353, 38, 11, true},
    {kIdcUnusedPicture2, ControlKind::kPicture, "", 443, 353, 38, 11, false},
    {kIdcUnusedPicture3, ControlKind::kPicture, "", 443, 353, 38, 11, false},
    {kIdcProgress, ControlKind::kProgress, "Update progress", 9, 366, 576, 11, false},
    {kIdcStatusText, ControlKind::kText, "", 187, 379, 381, 18, true},
    {kIdcFirmwareVersion, ControlKind::kText, " F/W Ver: Unknow", 9, 380, 80, 10, false},
};

// The placement of control `id`, or null for an id the window does not have.
const ControlPlacement* FindPlacement(int id);

// The pictures the controls show before the driver takes over from the first showing.
struct InitialPicture {
  int id;
  int picture;
};
inline constexpr InitialPicture kInitialPictures[] = {
    {kIdcStatusPicture, kBmpDarkController}, {kIdcUnusedPicture, kBmpWaiting},
    {kIdcDigitHundreds, kBmpDigit0},         {kIdcDigitTens, kBmpDigit0},
    {kIdcDigitUnits, kBmpDigit0},            {kIdcPercent, kBmpPercent},
    {kIdcResultMark, kBmpPass},
};

// The progress bar's range until the driver sets its own.
inline constexpr int kProgressLow = 0;
inline constexpr int kProgressHigh = 100;

// ---- the look: what every face draws alike ----

struct Colour {
  int r, g, b;
};
// The status line's words.
inline constexpr Colour kStatusColour{255, 128, 0};
// The status line's font: its face, its weight, and the height of its cell (ascent and descent)
// in pixels at full size.
inline constexpr std::string_view kStatusFontFace = "Arial";
inline constexpr int kStatusFontWeight = 100;
inline constexpr int kStatusFontCellPx = 24;
// The background picture is stretched to the client width and this many pixels (at full size)
// more than the client height, so that its lowest strip falls outside the window.
inline constexpr int kBackgroundOverhangPx = 10;

// ---- the words ----

// The caption of the message box F1 opens with the status line's reason.
constexpr std::string_view kReasonCaption = "Details";

// Asked before a close command stops a running update, under the window's title; No is the
// default answer.
inline constexpr std::string_view kCloseQuestion =
    "The firmware update is still running. Closing now stops it and may leave the controller "
    "without working firmware.\n\nClose anyway?";

// One window per user: what the open window logs when a later start calls it forward, what that
// later start logs before it ends (`cameForward`: whether the open window answered), and what it
// tells a person who started it from a terminal. The same words on both systems.
inline constexpr std::string_view kCalledForwardTrace =
    "Another start of veltisp: this window was brought to the front";
inline std::string AlreadyOpenTrace(long long holderPid, bool cameForward) {
  return "veltisp is already open (process " + std::to_string(holderPid) +
         (cameForward ? "): its window was brought to the front, and this start ends"
                      : ") but did not come to the front; this start ends");
}
inline constexpr std::string_view kAlreadyOpenNotice =
    "veltisp: the window is already open; it was brought to the front\n";

// ---- what follows a control change ----

// Update is the one thing to do whenever it can be pressed (and, where the person must choose the
// controller first, Choose while no controller is connected), so a change to whether it shows or
// can be pressed gives it the keyboard focus when it can take it. Otherwise Exit takes the focus
// when it shows again and the focus went with a control that is gone (Update hides after an
// update, and the controller's unplug brings Exit back): Space then presses Exit, as it does when
// the window first waits, instead of nothing until Tab.
inline bool RefocusesUpdate(int id) { return id == kIdcUpdate || id == kIdcExit || id == kIdcChoose; }

// The digits and the percent sign together show the percentage.
bool IsPercentage(int id);

// The percentage is several pictures; the percent sign carries the whole figure for assistive
// technology. `shownDigit(id)` gives the picture a digit control shows, or nothing while it is
// hidden; the hundreds come first.
template <typename ShownDigit>
std::string PercentageName(ShownDigit shownDigit);

// ---- inputs ----

// The keys the window gives a meaning to (Enter is either Return or the keypad's Enter); every
// other key is kOther.
enum class WindowKey { kEnter, kEscape, kF1, kF5, kF6, kCtrlM, kOther };

// --simulate: the simulated controller is first plugged in this long after the window appears, so
// the window is first seen waiting; then F5 unplugs it and F6 plugs it back.
inline constexpr int kSimulatedPlugDelayMs = 1000;

// After a failure, under the reason in the box F1 opens, where the window writes reports itself;
// Yes writes it, and the answer comes in a box of this caption.
inline constexpr std::string_view kWriteReportQuestion =
    "Write the report file to send with your bug report now? It holds the log, the last updates' "
    "reports and this computer's facts, nothing about you.";
inline constexpr std::string_view kReportCaption = "Bug report";

// The words behind Choose: why the browser needs it and what to do.
inline constexpr std::string_view kChooseDescription =
    "Your browser lets this page use a controller only once you have chosen it: plug the "
    "controller in, in update mode, press Choose controller and pick it in the browser's list.";
// Said over the window when the browser has no way to reach a USB controller.
inline constexpr std::string_view kNoWebHidText =
    "This browser cannot reach USB controllers (it has no WebHID). Open this page in Chrome, Edge "
    "or Opera, from an https:// address or from localhost; or try the page with a simulated "
    "controller: add ?simulate to its address.";
inline constexpr std::string_view kNoWebHidCaption = "This browser cannot update a controller";

// What the window does with a key pressed in it (not in a message box of its own).
enum class KeyAction {
  kPassOn,       // the toolkit handles it as it would
  kSwallow,      // nothing happens
  kPressUpdate,  // as a click on Update
  kCancel,       // the window ends, without the close command's disconnect
  kUnplug,       // the simulated controller goes away
  kPlug,         // the simulated controller comes back
  kShowReason,   // the status line's reason (its tooltip) in a message box, for the keyboard
};

// What the window knows when a key comes.
struct KeyContext {
  bool commandPending;  // the driver has a command placed, running, or held after a failure
  bool updateUsable;    // Update shows and can be pressed
  bool simulated;       // a simulated controller is behind the window
  bool reasonShown;     // the status line shows and has a reason behind it (after a failure)
  bool updateRunning = false;  // an update runs (not held after a failure)
};

KeyAction ActOnKey(WindowKey key, const KeyContext& context);

// How a window carries out a key's action with its own toolkit. Each is called on the window's
// thread; unplug and plug only when a simulated controller is behind the window.
struct KeyHands {
  std::function<void()> pressUpdate;
  std::function<void()> cancel;
  std::function<void()> unplug;
  std::function<void()> plug;
  std::function<void()> showReason;
};

// Carries out `action` with `hands`; true when the key was the window's (the toolkit must not
// handle it too), false for kPassOn.
bool Carry(KeyAction action, const KeyHands& hands);

// While a command is pending neither button can start anything: clicks on the window are dropped.
inline bool SwallowsClicks(bool commandPending) { return commandPending; }

// ---- closing and the wait cursor ----

// The close commands (the title bar's close, the system menu, Alt+F4), the question they may ask,
// and the wait cursor. One per window; window thread only.
class WindowModel {
 public:
  enum class Close {
    kNow,     // tell the driver (OnSysClose, OnClose) and end the window
    kAsk,     // ask kCloseQuestion, then pass the answer to Answered
    kIgnore,  // the question is already open: this command does nothing
  };
  // Closing stops a running update, so it asks first; a held failure or an idle window closes at
  // once.
  Close OnCloseCommand(bool updateRunning);
  // The question was answered (`yes`, or No for any other way it went); true when the window
  // closes. A question withdrawn because the update ended never closes the window.
  bool Answered(bool yes);
  bool Asking() const { return m_asking; }

  // What a window does after each control change it applies, when the pending state or the
  // update may have changed with it.
  struct AfterChange {
    bool cursorChanged;     // put up or take down the wait cursor, to WaitCursor()
    bool withdrawQuestion;  // close the open question as if No was answered
  };
  AfterChange Follow(bool commandPending, bool updateRunning);
  // The wait cursor shows while a command is pending, over the whole window.
  bool WaitCursor() const { return m_waitCursor; }

 private:
  bool m_asking = false;
  bool m_withdrawn = false;
  bool m_waitCursor = false;
};

// ---- template definitions ----

template <typename ShownDigit>
std::string PercentageName(ShownDigit shownDigit) {
  std::vector<int> shown;
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits})
    if (std::optional<int> picture = shownDigit(id)) shown.push_back(*picture);
  return res::PercentageText(shown);
}

}  // namespace veltisp::app
