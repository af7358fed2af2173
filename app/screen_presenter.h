// The screen presenter: what each control shows in each state of the update screen, and the
// update's progress as the bar and the percentage's digit pictures.
//
// One table says, for every screen state, which controls are shown or hidden, which pictures and
// figures they carry and what the status line says; Present() makes the Controls calls that put
// the screen there. The progress figure becomes the bar and the digits here too, so the driver
// makes no control call of its own. Who decides the state, and when, is the connection machine's
// business. User-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/controls.h"
#include "app/failure_category.h"

namespace veltisp::app {

// What the screen shows, for hosts that follow the driver without drawing its controls.
enum class ScreenState { Waiting, Connected, Updating, Succeeded, Failed };

// Why the update failed: the category the line names, and the technical reason as the command
// line prints it (may be empty) for whoever asks.
struct ScreenFailure {
  FailureCategory category = FailureCategory::kLinkFailed;
  std::string reason;
};

// What a state's look depends on besides the state.
struct ScreenDetails {
  bool testBuild = false;     // the image is test data: the idle status line says so
  bool writeRefused = false;  // Connected: this build will not write the controller
  std::string refusal;        // writeRefused: why, in full
  ScreenFailure failure;      // Failed: why
  // Waiting: the last update failed (`lastFailure`) and no update has started since; the line
  // keeps saying so.
  bool unfinished = false;
  ScreenFailure lastFailure;
};

// The status line while an update waits for a report that is slow to come: that the tool is
// waiting, and at most how much longer ("Waiting for the controller to answer - at most 17 s
// more"). The command line prints the same words.
std::string WaitingStatusLine(uint32_t waitLeftMs);

class ScreenPresenter {
 public:
  // `controls` must outlive the presenter.
  explicit ScreenPresenter(Controls& controls) : controls_(controls) {}
  // The window as it is made: its title, the status line's text, the result and the percentage
  // hidden.
  void ShowMade();
  std::string_view UpdatingLine() const { return page_ ? kPageStatusText : kStatusText; }
  // The host is the web page: the update's line says that leaving the page stops it.
  void SetForPage(bool page) { page_ = page; }
  // The first showing: the waiting picture, the bar's range, Update and the bar disabled.
  void ShowFirstShowing();
  // Puts the screen into `state`, and lets the window look at its cursor again.
  void Present(ScreenState state, const ScreenDetails& details);
  // The update's percentage, 0 to 95 while it runs: the bar, and the digits as they are needed
  // (the units and the sign with the first figure, the tens once it reaches 10).
  void ShowProgress(int percent);
  // The end of the image confirmed: 100 %, all four digit pictures and the PASS mark.
  void ShowCompleted();
  // The update has had no report for a while and waits at most `waitLeftMs` longer; 0: the
  // reports come again, and the line says "UPDATING" once more.
  void ShowQuiet(uint32_t waitLeftMs);
  // A box with one OK button, for the person to read before anything else happens.
  void Tell(std::string_view text, std::string_view caption) { controls_.MessageBox(text, caption); }

 private:
  void ShowAndEnable(int id);
  void Place(ScreenState state, const ScreenDetails& details);

  Controls& controls_;
  // The percentage's pictures shown so far in this update: 0 none, 1 units and sign, 2 tens too.
  int digitsShown_ = 0;
  bool page_ = false;
};

}  // namespace veltisp::app
