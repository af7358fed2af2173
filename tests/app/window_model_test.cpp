// The window model both windows share, without a display: what each key does in each state, the
// close commands and the question they ask, the wait cursor, the percentage's name, and the layout
// table the windows make their controls from.
#include "app/window_model.h"

#include "app/window_fit.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace veltisp::app {
namespace {

TEST(WindowModelKeys, EachKeyInEachState) {
  using enum WindowKey;
  using enum KeyAction;
  struct Case {
    WindowKey key;
    bool pending, updateUsable, simulated, reasonShown;
    KeyAction action;
    bool running = false;
  };
  const Case cases[] = {
      // Enter presses Update when it can be pressed, and otherwise never ends the window.
      {kEnter, false, true, false, false, kPressUpdate},
      {kEnter, false, false, false, false, kSwallow},
      {kEnter, true, true, false, false, kSwallow},
      // Esc ends the window like a dialog's cancel, after a failure too, and does nothing while an
      // update runs (closing then asks first).
      {kEscape, false, false, false, false, kCancel},
      {kEscape, false, true, true, false, kCancel},
      {kEscape, true, false, false, true, kCancel},
      {kEscape, true, false, false, false, kSwallow, true},
      // The simulated controller's keys work in any state, and are nobody's without a simulator.
      {kF5, false, true, true, false, kUnplug},
      {kF5, true, false, true, false, kUnplug},
      {kF6, true, false, true, false, kPlug},
      {kF5, false, true, false, false, kPassOn},
      {kF6, false, true, false, false, kPassOn},
      // Ctrl+M is the window's and does nothing.
      {kCtrlM, false, true, false, false, kSwallow},
      {kCtrlM, true, false, true, false, kSwallow},
      // F1 shows the status line's reason when there is one (a failure's, held or not), and is
      // nobody's otherwise.
      {kF1, true, false, false, true, kShowReason},
      {kF1, false, true, false, true, kShowReason},
      {kF1, false, true, false, false, kPassOn},
      {kOther, false, true, true, false, kPassOn},
      {kOther, true, false, true, false, kPassOn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.action, ActOnKey(c.key, {c.pending, c.updateUsable, c.simulated, c.reasonShown, c.running}))
        << "key " << static_cast<int>(c.key) << " pending " << c.pending << " usable "
        << c.updateUsable << " simulated " << c.simulated;
  }
  EXPECT_TRUE(SwallowsClicks(true));
  EXPECT_FALSE(SwallowsClicks(false));
}

TEST(WindowModelKeys, CarryCallsTheOneHandOfTheActionAndTellsWhetherTheKeyWasTaken) {
  using enum KeyAction;
  struct Case {
    KeyAction action;
    bool taken;
    std::string called;
  };
  const Case cases[] = {
      {kPassOn, false, ""},    {kSwallow, true, ""},  {kPressUpdate, true, "update"},
      {kCancel, true, "cancel"}, {kUnplug, true, "unplug"}, {kPlug, true, "plug"},
      {kShowReason, true, "reason"},
  };
  for (const Case& c : cases) {
    std::string called;
    const KeyHands hands{[&] { called += "update"; }, [&] { called += "cancel"; },
                         [&] { called += "unplug"; }, [&] { called += "plug"; },
                         [&] { called += "reason"; }};
    EXPECT_EQ(c.taken, Carry(c.action, hands)) << static_cast<int>(c.action);
    EXPECT_EQ(c.called, called) << static_cast<int>(c.action);
  }
}

TEST(WindowModelClose, ClosesAtOnceUnlessAnUpdateRunsThenTheAnswerDecides) {
  using Close = WindowModel::Close;
  struct Case {
    const char* what;
    bool running;
    bool answerYes;
    bool endedWhileAsking;  // the update ends while the question is open
    Close decision;
    bool closes;
  };
  const Case cases[] = {
      {"idle or held after a failure", false, false, false, Close::kNow, true},
      {"running, answered No", true, false, false, Close::kAsk, false},
      {"running, answered Yes", true, true, false, Close::kAsk, true},
      // The question was about stopping the update; once it ended the window stays to show how.
      {"running, ended under the question, then Yes", true, true, true, Close::kAsk, false},
  };
  for (const Case& c : cases) {
    WindowModel model;
    model.Follow(c.running, c.running);
    const Close decision = model.OnCloseCommand(c.running);
    EXPECT_EQ(c.decision, decision) << c.what;
    if (decision != Close::kAsk) continue;
    EXPECT_TRUE(model.Asking()) << c.what;
    if (c.endedWhileAsking) {
      EXPECT_TRUE(model.Follow(true, false).withdrawQuestion) << c.what;
    }
    EXPECT_EQ(c.closes, model.Answered(c.answerYes)) << c.what;
    EXPECT_FALSE(model.Asking()) << c.what;
  }
}

TEST(WindowModelClose, AQuestionIsAskedOnceAndWithdrawnOnceWhenTheUpdateEnds) {
  WindowModel model;
  ASSERT_EQ(WindowModel::Close::kAsk, model.OnCloseCommand(true));
  // A second close command while the question is open does not ask again.
  EXPECT_EQ(WindowModel::Close::kIgnore, model.OnCloseCommand(true));
  EXPECT_FALSE(model.Follow(true, true).withdrawQuestion);
  EXPECT_TRUE(model.Follow(true, false).withdrawQuestion);
  EXPECT_FALSE(model.Follow(false, false).withdrawQuestion);
  EXPECT_FALSE(model.Answered(false));
  // With the update over, the next close command closes at once.
  EXPECT_EQ(WindowModel::Close::kNow, model.OnCloseCommand(false));
}

TEST(WindowModelCursor, ChangesOnlyWhenThePendingStateDoes) {
  WindowModel model;
  struct Step {
    bool pending;
    bool changed;
    bool wait;
  };
  const Step steps[] = {
      {false, false, false}, {true, true, true},   {true, false, true},
      {false, true, false},  {false, false, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.changed, model.Follow(s.pending, false).cursorChanged) << s.pending;
    EXPECT_EQ(s.wait, model.WaitCursor()) << s.pending;
  }
}

TEST(WindowModelPercentage, ThePercentSignNamesTheShownDigits) {
  std::map<int, std::optional<int>> shown = {{kIdcDigitHundreds, std::nullopt},
                                             {kIdcDigitTens, kBmpDigit0 + 4},
                                             {kIdcDigitUnits, kBmpDigit0 + 2}};
  EXPECT_EQ("42 %", PercentageName([&](int id) { return shown.at(id); }));
  shown[kIdcDigitHundreds] = kBmpDigit0 + 1;
  shown[kIdcDigitTens] = kBmpDigit0;
  shown[kIdcDigitUnits] = kBmpDigit0;
  EXPECT_EQ("100 %", PercentageName([&](int id) { return shown.at(id); }));
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent})
    EXPECT_TRUE(IsPercentage(id)) << id;
  for (int id : {kIdcResultMark, kIdcStatusPicture, kIdcProgress}) EXPECT_FALSE(IsPercentage(id));
}

TEST(WindowModelLayout, EveryControlOnceInsideTheClientAreaWithPicturesOnPictureControls) {
  std::set<int> ids;
  for (const ControlPlacement& p : kLayout) {
    EXPECT_TRUE(ids.insert(p.id).second) << "twice: " << p.id;
    EXPECT_EQ(&p, FindPlacement(p.id));
    EXPECT_GT(p.w, 0) << p.id;
    EXPECT_GT(p.h, 0) << p.id;
    EXPECT_LE(p.x + p.w, kClientUnitsX) << p.id;
    EXPECT_LE(p.y + p.h, kClientUnitsY) << p.id;
  }
  for (int id : {kIdcExit, kIdcUpdate, kIdcProgress, kIdcFirmwareVersion, kIdcUnusedPicture,
                 kIdcStatusPicture, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits, kIdcPercent,
                 kIdcResultMark, kIdcUnusedPicture2, kIdcUnusedPicture3, kIdcStatusText})
    EXPECT_EQ(1u, ids.count(id)) << "missing: " << id;
  EXPECT_EQ(nullptr, FindPlacement(0));
  for (const InitialPicture& initial : kInitialPictures) {
    const ControlPlacement* p = FindPlacement(initial.id);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(ControlKind::kPicture, p->kind) << initial.id;
  }
  // Exit is the way out of the waiting window; Update appears once a controller is there.
  EXPECT_TRUE(FindPlacement(kIdcExit)->shown);
  EXPECT_FALSE(FindPlacement(kIdcUpdate)->shown);
}

}  // namespace
}  // namespace veltisp::app

namespace veltisp::app {
namespace {

// The installed windows stop at the readable floor; the page follows a browser window down
// further, since a page cut off at the right is worse than one a person can zoom.
TEST(WindowFit, ThePageShrinksBelowTheFloorWhereTheWindowsStop) {
  const double w = kClientUnitsX * kDialogUnitX, h = kClientUnitsY * kDialogUnitY;
  struct Case {
    double roomW, roomH, dpr, window, page;
  } cases[] = {
      {2000, 1200, 1, 1.0, 1.0},                // room enough: full size for both
      {900, 800, 1, 900 / w, 900 / w},          // above the floor: the same rule
      // An 800 x 500 browser window, its tools taken off: the windows stop at the floor.
      {800, 452, 1, 0.75, std::min(800 / w, 452 / h)},
      // A dense screen: the floor is in device pixels, so both fit.
      {600, 400, 2, 600 / w, 600 / w},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.window, FitScale(w, h, c.roomW, c.roomH, c.dpr), 1e-9) << c.roomW << "x" << c.roomH;
    EXPECT_NEAR(c.page, FitScaleInPage(w, h, c.roomW, c.roomH, c.dpr), 1e-9) << c.roomW << "x" << c.roomH;
    EXPECT_LE(FitScaleInPage(w, h, c.roomW, c.roomH, c.dpr) * w, std::max(c.roomW, w * 0.1) + 1e-6);
  }
}

}  // namespace
}  // namespace veltisp::app
