// The connection machine's table: the rules every row keeps, and the same table as ARCHITECTURE.md
// draws it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/connection_machine.h"

namespace veltisp::app {
namespace {

using S = ConnectionState;
using E = ConnectionEvent;

std::vector<S> AllStates() {
  std::vector<S> all;
  for (int i = 0; i < kConnectionStates; ++i) all.push_back(static_cast<S>(i));
  return all;
}

std::vector<E> AllEvents() {
  std::vector<E> all;
  for (int i = 0; i < kConnectionEvents; ++i) all.push_back(static_cast<E>(i));
  return all;
}

bool Has(const Transition& t, uint32_t effect) { return (t.effects & effect) != 0; }

bool Connected(S s) {
  return s == S::kConnected || s == S::kRefused || s == S::kUpdating || s == S::kSucceeded || s == S::kHeld;
}

// The rules the whole table keeps, each checked on every cell.
TEST(ConnectionTable, EveryRowKeepsTheRules) {
  for (S s : AllStates()) {
    for (E e : AllEvents()) {
      SCOPED_TRACE(::testing::Message() << NameOf(s) << " + " << NameOf(e));
      const Transition t = Next(s, e);
      // Closing ends everything, from everywhere, and for good.
      if (e == E::kClose) {
        EXPECT_EQ(t.next, S::kClosed);
        EXPECT_EQ(Has(t, kStopWorker), s != S::kClosed);
      }
      if (s == S::kClosed) {
        EXPECT_EQ(t.next, S::kClosed);
        EXPECT_FALSE(Has(t, kSearch | kPlace | kLetGo | kPresent));
      }
      // A controller is let go of exactly when a connected state is left, except for the close,
      // whose link the host cuts (after Disconnect when it wants the closing packet).
      EXPECT_EQ(Has(t, kLetGo), Connected(s) && !Connected(t.next) && t.next != S::kClosed);
      // Only Update places a command, only from a connected state that may write, into updating.
      EXPECT_EQ(Has(t, kPlace), e == E::kUpdate && (s == S::kConnected || s == S::kSucceeded));
      if (Has(t, kPlace)) {
        EXPECT_EQ(t.next, S::kUpdating);
      }
      // Nothing but a command's own end (or the loss of its link) leaves updating.
      if (s == S::kUpdating && t.next != S::kUpdating) {
        EXPECT_TRUE(e == E::kPassed || e == E::kFailed || e == E::kRemoval || e == E::kDisconnect ||
                    e == E::kClose);
      }
      // Each command's outcome is told once: in the states where a command can be running.
      EXPECT_EQ(Has(t, kEndCommand),
                (e == E::kPassed || e == E::kFailed) &&
                    (s == S::kUpdating || s == S::kEnding || s == S::kClosed));
      // A pass is told as a pass only when the link was never lost or let go of before it.
      EXPECT_EQ(Has(t, kEndUnconfirmed), e == E::kPassed && (s == S::kEnding || s == S::kClosed));
      if (e == E::kPassed && t.next == S::kSucceeded && s != S::kSucceeded) {
        EXPECT_EQ(s, S::kUpdating);
      }
      // An arrival never searches while a command runs or ends: during the update it is ignored,
      // while it ends it waits for the outcome, and is searched for only after it is told.
      if (e == E::kArrival && (s == S::kUpdating || s == S::kEnding)) {
        EXPECT_FALSE(Has(t, kSearch));
        EXPECT_EQ(t.next, s);
      }
      if (Has(t, kSearchDeferred)) {
        EXPECT_TRUE(Has(t, kEndCommand));
      }
      EXPECT_EQ(Has(t, kSearch), s == S::kWaiting && e == E::kArrival);
      // Progress and the quiet notice are shown only while the update runs.
      EXPECT_EQ(Has(t, kShowProgress), s == S::kUpdating && e == E::kProgress);
      EXPECT_EQ(Has(t, kShowQuiet), s == S::kUpdating && e == E::kQuiet);
      // A search's answer matters only to the search that waits for it.
      if ((e == E::kFound || e == E::kFoundRefused || e == E::kNotFound) && s != S::kWaiting) {
        EXPECT_EQ(t.next, s);
        EXPECT_EQ(t.effects, 0u);
      }
      // Every state a person can see is put on the screen when it is entered.
      if (t.next != s && t.next != S::kClosed && !Has(t, kEndCommand | kSearch)) {
        EXPECT_TRUE(Has(t, kPresent));
      }
    }
  }
}

// The table drawn in ARCHITECTURE.md is this one. (Read where the sources are: on Linux.)
#ifndef _WIN32
std::string EffectNames(uint32_t effects) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {kLetGo, "let go"},           {kPresent, "present"},
      {kPlace, "place"},            {kShowProgress, "show progress"},
      {kShowQuiet, "show quiet"},   {kEndCommand, "end command"},
      {kEndUnconfirmed, "unconfirmed"}, {kDeferArrival, "defer arrival"},
      {kSearchDeferred, "search deferred"}, {kIgnoreArrival, "ignore arrival"},
      {kRefuseNotConnected, "refuse: not connected"}, {kRefuseBusy, "refuse: busy"},
      {kRefuseWrite, "refuse: will not write"}, {kSearch, "search"},
      {kStopWorker, "stop worker"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(effects & bit)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Every row that changes the state or does something, as ARCHITECTURE.md lists them.
std::string RenderTable() {
  std::ostringstream out;
  out << "| state | event | next | effects |\n|---|---|---|---|\n";
  for (S s : AllStates()) {
    for (E e : AllEvents()) {
      const Transition t = Next(s, e);
      if (t.next == s && t.effects == 0) continue;
      out << "| " << NameOf(s) << " | " << NameOf(e) << " | " << NameOf(t.next) << " | "
          << EffectNames(t.effects) << " |\n";
    }
  }
  return out.str();
}

TEST(ConnectionTable, ArchitectureDrawsThisTable) {
  std::ifstream in(std::string(VELTISP_SOURCE_DIR) + "/ARCHITECTURE.md");
  ASSERT_TRUE(in) << "ARCHITECTURE.md not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::string begin = "<!-- connection table: begin -->\n", end = "<!-- connection table: end -->";
  const size_t from = all.find(begin), to = all.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string drawn = all.substr(from + begin.size(), to - from - begin.size());
  EXPECT_EQ(drawn, RenderTable()) << "ARCHITECTURE.md should hold, between its markers:\n" << RenderTable();
}
#endif

}  // namespace
}  // namespace veltisp::app
