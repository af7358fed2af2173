// The connection's and the command's table (see connection_machine.h). ARCHITECTURE.md draws the
// same table; a test holds the two together.
#include "app/connection_machine.h"

#include <array>

namespace veltisp::app {
namespace {

using S = ConnectionState;

constexpr Transition T(S next, uint32_t effects = 0) { return {next, effects}; }

// Leaving a connection: the closing packet on it (while usable), then the waiting screen.
constexpr uint32_t kLeave = kLetGo | kPresent;

// One row per state, one column per event, in the order the enums list them:
//   Arrival, Found, FoundRefused, NotFound, Removal, Update, Progress, Quiet, Passed, Failed,
//   Disconnect, Close
using Row = std::array<Transition, kConnectionEvents>;
constexpr std::array<Row, kConnectionStates> kTable = {{
    // kWaiting: an arrival searches; a search's answer is shown.
    {T(S::kWaiting, kSearch), T(S::kConnected, kPresent), T(S::kRefused, kPresent),
     T(S::kWaiting, kPresent), T(S::kWaiting), T(S::kWaiting, kRefuseNotConnected), T(S::kWaiting),
     T(S::kWaiting), T(S::kWaiting), T(S::kWaiting), T(S::kWaiting), T(S::kClosed, kStopWorker)},
    // kConnected: a second arrival of the controller disconnects (the toggle of OnConnect).
    {T(S::kWaiting, kLeave), T(S::kConnected), T(S::kConnected), T(S::kConnected),
     T(S::kWaiting, kLeave), T(S::kUpdating, kPresent | kPlace), T(S::kConnected), T(S::kConnected),
     T(S::kConnected), T(S::kConnected), T(S::kWaiting, kLeave), T(S::kClosed, kStopWorker)},
    // kRefused: as connected, but Update writes nothing.
    {T(S::kWaiting, kLeave), T(S::kRefused), T(S::kRefused), T(S::kRefused), T(S::kWaiting, kLeave),
     T(S::kRefused, kRefuseWrite), T(S::kRefused), T(S::kRefused), T(S::kRefused), T(S::kRefused),
     T(S::kWaiting, kLeave), T(S::kClosed, kStopWorker)},
    // kUpdating: nothing cuts in but the loss of this connection, on purpose or not.
    {T(S::kUpdating, kIgnoreArrival), T(S::kUpdating), T(S::kUpdating), T(S::kUpdating),
     T(S::kEnding, kLeave), T(S::kUpdating, kRefuseBusy), T(S::kUpdating, kShowProgress),
     T(S::kUpdating, kShowQuiet), T(S::kSucceeded, kPresent | kEndCommand),
     T(S::kHeld, kPresent | kEndCommand), T(S::kEnding, kLeave), T(S::kClosed, kStopWorker)},
    // kSucceeded: PASS stays until the unplug.
    {T(S::kWaiting, kLeave), T(S::kSucceeded), T(S::kSucceeded), T(S::kSucceeded),
     T(S::kWaiting, kLeave), T(S::kUpdating, kPresent | kPlace), T(S::kSucceeded), T(S::kSucceeded),
     T(S::kSucceeded), T(S::kSucceeded), T(S::kWaiting, kLeave), T(S::kClosed, kStopWorker)},
    // kHeld: the failed command is held; only the unplug (or the toggle) releases it.
    {T(S::kWaiting, kLeave), T(S::kHeld), T(S::kHeld), T(S::kHeld), T(S::kWaiting, kLeave),
     T(S::kHeld, kRefuseBusy), T(S::kHeld), T(S::kHeld), T(S::kHeld), T(S::kHeld),
     T(S::kWaiting, kLeave), T(S::kClosed, kStopWorker)},
    // kEnding: the worker still runs the command on the connection that was let go of; what
    // arrives now is connected only once its outcome has been told, so it gets nothing of it.
    {T(S::kEnding, kDeferArrival), T(S::kEnding), T(S::kEnding), T(S::kEnding), T(S::kEnding),
     T(S::kEnding, kRefuseNotConnected), T(S::kEnding), T(S::kEnding),
     T(S::kWaiting, kEndCommand | kEndUnconfirmed | kSearchDeferred),
     T(S::kWaiting, kEndCommand | kSearchDeferred), T(S::kEnding), T(S::kClosed, kStopWorker)},
    // kClosed: only a command still running when the host closed has its outcome told.
    {T(S::kClosed), T(S::kClosed), T(S::kClosed), T(S::kClosed), T(S::kClosed), T(S::kClosed),
     T(S::kClosed), T(S::kClosed), T(S::kClosed, kEndCommand | kEndUnconfirmed),
     T(S::kClosed, kEndCommand), T(S::kClosed), T(S::kClosed)},
}};

}  // namespace

Transition Next(ConnectionState state, ConnectionEvent event) {
  return kTable[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

std::string_view NameOf(ConnectionState state) {
  constexpr std::array<std::string_view, kConnectionStates> kNames = {
      "waiting", "connected", "refused", "updating", "succeeded", "held", "ending", "closed"};
  return kNames[static_cast<size_t>(state)];
}

std::string_view NameOf(ConnectionEvent event) {
  constexpr std::array<std::string_view, kConnectionEvents> kNames = {
      "arrival", "found", "found-refused", "not-found", "removal", "update",
      "progress", "quiet", "passed", "failed", "disconnect", "close"};
  return kNames[static_cast<size_t>(event)];
}

}  // namespace veltisp::app
