// Why an update failed, in words a person acts on: one small set of categories that the window's
// status line, the command line's text and JSON, and the log all use, each with what to do next.
//
// The technical reason (each layer's context in front of the first cause) stays beside it for
// whoever looks further: the status line's tooltip and accessible description, the command
// line's reason, the log. The category is worked out from where the update ended, the kind of its
// status and the programmer's result, so it never contradicts them.
#pragma once

#include <string>

namespace veltisp::app {

struct UpdateOutcome;

enum class FailureCategory {
  kUnplugged,     // the link went while the update ran (or before the chip confirmed its end)
  kNotAnswering,  // no report came within the time the step allows
  kBadAnswer,     // the chip answered, but not as the update expects (a record read back wrong)
  kWrongChip,     // the chip's identification does not fit the image
  kInterrupted,   // the user (or a signal) stopped it
  kNoAccess,      // the controller is there but this user may not open it
  kTestFirmware,  // this build carries test firmware and the controller is a real one
  kBadImage,      // the built-in image cannot be used
  kNotConnected,  // no controller, or it went before the update started
  kLinkFailed,    // the system refused a read or write for another reason
};

struct FailureWords {
  const char* name;  // stable, for scripts: "unplugged", "not_answering", ...
  const char* what;  // what happened: "the controller stopped answering"
  const char* next;  // what to do: "unplug it and try again"
};

// The category of a failed outcome (`outcome.success` false).
FailureCategory CategoryOf(const UpdateOutcome& outcome);

const FailureWords& WordsOf(FailureCategory category);

// "the controller stopped answering - unplug it and try again"
std::string FailureSentence(FailureCategory category);

// Whether trying the update again can help: not for a chip this tool cannot update, a build that
// will not write, a damaged image or a controller this user may not open. The window then does not
// show its "Unplug the USB and try again." picture, which would contradict the status line.
bool RetryHelps(FailureCategory category);

// The status line while the window waits for a controller after a failed update, until the next
// update starts: the controller may be left half-written, so the line says it needs the update
// again (or, where retrying cannot help, repeats what to do instead).
std::string UnfinishedStatusLine(FailureCategory category);
// The longer words behind that line (its tooltip, and F1): what happened and what it means.
std::string UnfinishedDescription(FailureCategory category, const std::string& reason);

// The window's status line after a failure: the sentence, capitalised ("The controller stopped
// answering - unplug it and try again"). The Fail mark beside it already says the update failed;
// "Update failed: " in front would not fit the line at the window's smallest scale.
std::string FailedStatusLine(FailureCategory category);

}  // namespace veltisp::app
