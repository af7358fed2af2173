// How the command line tells an update's outcome, the same for `update`, `update --all` and
// `station`: the JSON fields of one controller's result, the name of why it failed, the
// "interrupted" rewrite after a signal, the progress bar and the sentence for no controller.
// What each command adds around these (a path, a running count, a summary) stays with it.
#pragma once

#include <cstdint>
#include <string>

#include <optional>

#include "app/cli/json.h"
#include "app/failure_category.h"
#include "app/veltisp_dlg.h"

namespace veltisp::cli {

// One controller's update as the command line tells it.
struct ToldOutcome {
  app::UpdateOutcome outcome;
  // The JSON's `error`: null on success; else the programmer's result name when it has a code
  // ("slot_wait_failed", ...), or why the update ended before programming (FailureName).
  const char* error = nullptr;
  // What happened in words a person acts on; set exactly when the update failed.
  std::optional<app::FailureCategory> category;
};

// `outcome` as told. A failure that ended after a signal (`interrupted`) is told as what it was,
// "interrupted" with no code, not as the link error the interruption caused; an update that had
// already succeeded is told as it is.
ToldOutcome Tell(const app::UpdateOutcome& outcome, bool interrupted);

// Why an update that reached no programming failed, as a stable name for scripts:
// "refused", "bad_image", "chip_id_failed", "chip_family", "link_lost", "not_started",
// "permission" (the controller was seen but may not be opened), or "failed" for a reason none of
// these fits. Taken from where the outcome ended and its status's kind.
const char* FailureName(const app::UpdateOutcome& outcome);

// The chip's identification word as every text of the command line writes it: "0x58560000".
std::string ChipIdText(uint32_t word);

// {result, code, error, category, reason, chip_id}: the fields every update result carries, in
// that order; `category` is the failure category's name (null on success), `chip_id` ChipIdText
// (null when it was not read).
void AddOutcomeFields(Json& doc, const ToldOutcome& told);

// The reason for a person, "no reason given" when the failure had none.
std::string ReasonText(const app::UpdateOutcome& outcome);

// A failure for a person: the category and what to do first, then the technical reason:
// "the controller stopped answering - unplug it and try again (reason: ...)".
std::string FailureText(const ToldOutcome& told);

// "[####....]  42%": the bar `width` characters wide and the percentage.
std::string ProgressBar(int percent, int width);

// The error when no controller is attached; `several` for the commands that update all of them.
std::string NoControllerMessage(bool several);

}  // namespace veltisp::cli
