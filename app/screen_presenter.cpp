// The update screen's table of states, and the Controls calls that put the screen into one.
#include "app/screen_presenter.h"

#include <array>

#include "app/test_firmware.h"

namespace veltisp::app {
namespace {

enum class Look : unsigned char {
  kKeep,  // as the last state left it
  kShow,  // shown and enabled
  kHide,  // hidden and disabled
  kDim,   // shown, but disabled: there, and plainly not to be pressed now
};

// What the status line says.
enum class Line : unsigned char {
  kIdle,       // nothing in a product build; a test build's notice
  kUpdating,   // "UPDATING - ..."
  kSucceeded,  // what to do after a success
  kFailed,     // what to do after a failure, with the reason as its description
};

constexpr int kKeepValue = -1;

struct Row {
  Look update, exit, progress, resultMark, digits;
  int statusPicture;  // kKeepValue: unchanged
  int resultPicture;
  int progressValue;
  Line line;
  bool toFront;
  bool beep;
};

// Indexed by the row, not by ScreenState: Connected has two, as Update is offered only where the
// image may be written. Exit is only shown or hidden, never disabled: it must always work. The
// digits are the percentage's four pictures; Succeeded keeps the 100 % the progress display put
// up, and its PASS mark shows with that. Failed keeps the bar and the figure where the update
// stopped, so that the Fail mark does not hide how far it got.
enum RowIndex { kWaiting, kConnected, kConnectedRefused, kUpdating, kSucceeded, kFailed, kRows };
constexpr std::array<Row, kRows> kTable = {{
    //  Update        Exit          Progress      ResultMark    digits
    {Look::kHide, Look::kShow, Look::kHide, Look::kHide, Look::kHide,
     kBmpWaiting, kKeepValue, 0, Line::kIdle, false, false},
    {Look::kShow, Look::kHide, Look::kShow, Look::kHide, Look::kHide,
     kBmpConnected, kKeepValue, 0, Line::kIdle, true, false},
    {Look::kHide, Look::kShow, Look::kShow, Look::kHide, Look::kHide,
     kBmpConnected, kKeepValue, 0, Line::kIdle, true, false},
    {Look::kDim, Look::kKeep, Look::kKeep, Look::kHide, Look::kHide,
     kBmpConnected, kKeepValue, 0, Line::kUpdating, true, false},
    {Look::kHide, Look::kKeep, Look::kKeep, Look::kKeep, Look::kKeep,
     kBmpSucceeded, kBmpPass, 100, Line::kSucceeded, true, false},
    {Look::kHide, Look::kKeep, Look::kKeep, Look::kShow, Look::kKeep,
     kBmpUnplug, kBmpFail, kKeepValue, Line::kFailed, true, true},
}};

RowIndex RowFor(ScreenState state, bool writeRefused) {
  switch (state) {
    case ScreenState::Waiting: return kWaiting;
    case ScreenState::Connected: return writeRefused ? kConnectedRefused : kConnected;
    case ScreenState::Updating: return kUpdating;
    case ScreenState::Succeeded: return kSucceeded;
    case ScreenState::Failed: return kFailed;
  }
  return kWaiting;
}

void Apply(Controls& controls, int id, Look look) {
  if (look == Look::kKeep) return;
  controls.Show(id, look != Look::kHide);
  controls.Enable(id, look == Look::kShow);
}

}  // namespace

void ScreenPresenter::ShowMade() {
  controls_.SetTitle(kWindowTitle);
  controls_.SetText(kIdcStatusText, kStatusText);
  for (int id : {kIdcStatusText, kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits,
                 kIdcPercent})
    Apply(controls_, id, Look::kHide);
}

void ScreenPresenter::ShowFirstShowing() {
  controls_.SetPicture(kIdcStatusPicture, kBmpWaiting);
  controls_.SetProgressRange(kIdcProgress, 0, 100);
  controls_.Enable(kIdcUpdate, false);
  controls_.Enable(kIdcProgress, false);
}

void ScreenPresenter::ShowAndEnable(int id) { Apply(controls_, id, Look::kShow); }

void ScreenPresenter::ShowProgress(int percent) {
  controls_.SetProgress(kIdcProgress, percent);
  if (digitsShown_ == 0) {
    ShowAndEnable(kIdcDigitUnits);
    ShowAndEnable(kIdcPercent);
    controls_.SetPicture(kIdcPercent, kBmpPercent);
    digitsShown_ = 1;
  }
  controls_.SetPicture(kIdcDigitUnits, kBmpDigit0 + percent % 10);
  if (percent >= 10) {
    if (digitsShown_ == 1) {
      ShowAndEnable(kIdcDigitTens);
      digitsShown_ = 2;
    }
    controls_.SetPicture(kIdcDigitTens, kBmpDigit0 + percent / 10);
  }
}

void ScreenPresenter::ShowCompleted() {
  controls_.SetProgress(kIdcProgress, 100);
  controls_.SetPicture(kIdcResultMark, kBmpPass);
  ShowAndEnable(kIdcResultMark);
  // All four pictures, also when the update ended before the percentage reached two digits.
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent}) ShowAndEnable(id);
  controls_.SetPicture(kIdcDigitHundreds, kBmpDigit0 + 1);
  controls_.SetPicture(kIdcDigitTens, kBmpDigit0);
  controls_.SetPicture(kIdcDigitUnits, kBmpDigit0);
  controls_.SetPicture(kIdcPercent, kBmpPercent);
}

void ScreenPresenter::ShowQuiet(uint32_t waitLeftMs) {
  controls_.SetText(kIdcStatusText, waitLeftMs > 0 ? WaitingStatusLine(waitLeftMs) : std::string(UpdatingLine()));
}

void ScreenPresenter::Present(ScreenState state, const ScreenDetails& details) {
  Place(state, details);
  controls_.RefreshCursor();
}

void ScreenPresenter::Place(ScreenState state, const ScreenDetails& details) {
  const Row& row = kTable[RowFor(state, details.writeRefused)];
  if (state == ScreenState::Updating) digitsShown_ = 0;
  int statusPicture = row.statusPicture;
  // "Unplug the USB and try again." only where trying again can help.
  if (state == ScreenState::Failed && !RetryHelps(details.failure.category)) statusPicture = kBmpConnected;
  if (statusPicture != kKeepValue) controls_.SetPicture(kIdcStatusPicture, statusPicture);
  if (row.toFront) controls_.BringToFront();
  if (row.beep) controls_.Beep();

  Apply(controls_, kIdcUpdate, row.update);
  if (row.exit != Look::kKeep) controls_.Show(kIdcExit, row.exit == Look::kShow);
  if (row.progressValue != kKeepValue) controls_.SetProgress(kIdcProgress, row.progressValue);
  Apply(controls_, kIdcProgress, row.progress);
  if (row.resultPicture != kKeepValue) controls_.SetPicture(kIdcResultMark, row.resultPicture);
  Apply(controls_, kIdcResultMark, row.resultMark);
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent}) Apply(controls_, id, row.digits);

  // The text and its description go before the line is shown, so it never shows the last ones.
  switch (row.line) {
    case Line::kIdle:
      if (details.unfinished && state == ScreenState::Waiting) {
        // After a failure the window waits for the controller again; the person whose cable
        // slipped must still learn that the controller may be half-written.
        controls_.SetText(kIdcStatusText, UnfinishedStatusLine(details.lastFailure.category));
        controls_.SetDescription(kIdcStatusText,
                                 UnfinishedDescription(details.lastFailure.category, details.lastFailure.reason));
        break;
      }
      if (!details.testBuild) {
        Apply(controls_, kIdcStatusText, Look::kHide);
        return;
      }
      // A test build says so where a person looks before pressing Update, not only in the log.
      controls_.SetText(kIdcStatusText, details.writeRefused ? kTestFirmwareRefusedText : kTestBuildNotice);
      controls_.SetDescription(kIdcStatusText, details.writeRefused
                                                   ? (details.refusal.empty() ? TestFirmwareRefusalText() : details.refusal)
                                                   : TestBuildNoticeText());
      break;
    case Line::kUpdating:
      controls_.SetText(kIdcStatusText, UpdatingLine());
      controls_.SetDescription(kIdcStatusText, {});
      break;
    case Line::kSucceeded:
      // The description stays the cleared one of the update that just ended.
      controls_.SetText(kIdcStatusText, kStatusSucceededText);
      break;
    case Line::kFailed:
      // The command is held until the unplug, so the line says what to do instead of "UPDATING";
      // the reason, as the command line prints it, is there for whoever asks for it.
      controls_.SetText(kIdcStatusText, FailedStatusLine(details.failure.category));
      controls_.SetDescription(kIdcStatusText,
                               "Update failed: " + (details.failure.reason.empty() ? std::string("no reason given")
                                                                                   : details.failure.reason));
      break;
  }
  Apply(controls_, kIdcStatusText, Look::kShow);
}

std::string WaitingStatusLine(uint32_t waitLeftMs) {
  // Whole seconds, rounded up: "at most 0 s more" would be wrong for the last few hundred ms.
  return "Waiting for the controller to answer - at most " + std::to_string((waitLeftMs + 999) / 1000) +
         " s more";
}

}  // namespace veltisp::app
