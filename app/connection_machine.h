// The controller's connection and the update command as one state machine: one table from (state,
// event) to (next state, effects).
//
// Everything that decides what happens when a controller arrives, is unplugged, is swapped, when
// Update is pressed, when the worker's outcome comes back, when the host interrupts or closes, is
// here and only here, so that "what happens on an unplug during an update" has one answer. The
// table is pure data; the update driver (veltisp_dlg.*) feeds it events on the user-interface
// thread, one at a time and each to its end, and carries out the effects. Nothing here knows a
// device, a thread or a control.
#pragma once

#include <cstdint>
#include <string_view>

namespace veltisp::app {

enum class ConnectionState : uint8_t {
  kWaiting,    // no controller connected
  kConnected,  // a controller connected, Update offered
  kRefused,    // a controller connected that this build will not write (test firmware, real one)
  kUpdating,   // the update command runs on the worker, against this connection
  kSucceeded,  // the update passed; connected until the unplug
  kHeld,       // the update failed; the command is held until the unplug, Update does nothing
  kEnding,     // the connection was let go of or lost under a running command: its outcome is due
  kClosed,     // the window or host has ended; nothing connects any more
};
inline constexpr int kConnectionStates = 8;

enum class ConnectionEvent : uint8_t {
  kArrival,       // a controller may have been plugged in (its notice, the first showing)
  kFound,         // the search opened a controller this build may write
  kFoundRefused,  // the search opened one this build will not write
  kNotFound,      // the search opened none
  kRemoval,       // the connected controller's removal notice, or its link's own hang-up
  kUpdate,        // Update: place the update command
  kProgress,      // the worker: the percentage moved, or the end of the image is confirmed
  kQuiet,         // the worker: a read has waited a while for a report, or reports come again
  kPassed,        // the worker: the update command succeeded on a link that stayed up
  kFailed,        // the worker: the update command failed
  kDisconnect,    // let go of the controller on purpose (the host's end of a run, Ctrl+C)
  kClose,         // the window or host ends
};
inline constexpr int kConnectionEvents = 12;

// What a transition does, carried out in the order listed here: the connection is let go of
// before the screen shows the state it leads to, an outcome is told before an arrival held back
// for it is searched for, and a search comes last since it raises the next event.
enum Effect : uint32_t {
  kLetGo = 1u << 0,            // the closing packet on this connection while it is usable, then close it
  kPresent = 1u << 1,          // the screen shows the new state
  kPlace = 1u << 2,            // hand the update command, bound to this connection, to the worker
  kShowProgress = 1u << 3,     // the bar and the percentage's pictures follow the worker
  kShowQuiet = 1u << 4,        // the status line says the update waits for the controller, or no more
  kEndCommand = 1u << 5,       // the command's ending lines and its outcome, told to the host once
  kEndUnconfirmed = 1u << 6,   // with kEndCommand: a pass whose link went first is told as a failure
  kDeferArrival = 1u << 7,     // remember the arrival: searched for once the outcome has been told
  kSearchDeferred = 1u << 8,   // search for an arrival remembered meanwhile
  kIgnoreArrival = 1u << 9,    // a second controller during an update: said in the log only
  kRefuseNotConnected = 1u << 10,  // PlaceCommand: "Device not found"
  kRefuseBusy = 1u << 11,          // PlaceCommand: "Data in sending,try later!"
  kRefuseWrite = 1u << 12,         // PlaceCommand: this build will not write this controller
  kSearch = 1u << 13,          // FindController; raises kFound, kFoundRefused or kNotFound
  kStopWorker = 1u << 14,      // the worker takes no more commands
};

struct Transition {
  ConnectionState next;
  uint32_t effects;  // Effect bits
};

// The row for `event` in `state`.
Transition Next(ConnectionState state, ConnectionEvent event);

std::string_view NameOf(ConnectionState state);
std::string_view NameOf(ConnectionEvent event);

}  // namespace veltisp::app
