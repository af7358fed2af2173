// The screen presenter: what each control shows in each state of the update screen.
//
// One table says, for every screen state, which controls are shown or hidden, which pictures and
// figures they carry and what the status line says; Present() makes the Controls calls that put
// the screen there. Who decides the state, and when, is the driver's business; the percentage's
// digits while an update runs are the progress display's (they change with every block, not with
// the state).
#pragma once

#include <cstdint>
#include <string>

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
  ScreenFailure failure;      // Failed: why
};

// The status line while an update waits for a report that is slow to come: that the tool is
// waiting, and at most how much longer ("Waiting for the controller to answer - at most 17 s
// more"). The command line prints the same words.
std::string WaitingStatusLine(uint32_t waitLeftMs);

class ScreenPresenter {
 public:
  // `controls` must outlive the presenter.
  explicit ScreenPresenter(Controls& controls) : controls_(controls) {}
  // Puts the screen into `state`. Runs on the thread that changes the state; the Controls
  // implementation is the one to carry changes over to a window thread.
  void Present(ScreenState state, const ScreenDetails& details);

 private:
  Controls& controls_;
};

}  // namespace veltisp::app
