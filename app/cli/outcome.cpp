#include "app/cli/outcome.h"

#include <cstdio>

#include "base/hex.h"
#include "btflash/flash_programmer.h"

namespace veltisp::cli {

ToldOutcome Tell(const app::UpdateOutcome& outcome, bool interrupted) {
  ToldOutcome told{outcome, nullptr, std::nullopt};
  if (outcome.success) return told;
  if (interrupted) {
    told.outcome.Fail(told.outcome.step, {ErrorKind::kInterrupted, "interrupted"});
    told.outcome.code.reset();
    told.error = "interrupted";
  } else if (outcome.code) {
    told.error = btflash::ProgramResultName(*outcome.code);
  } else {
    told.error = FailureName(outcome);
  }
  told.category = app::CategoryOf(told.outcome);
  return told;
}

const char* FailureName(const app::UpdateOutcome& outcome) {
  // Where the update ended and the kind of its failure say which fact it was; the names are the
  // ones scripts already read.
  const ErrorKind kind = outcome.status.kind();
  switch (outcome.step) {
    case app::UpdateStep::kStart:
      if (kind == ErrorKind::kRefused) return "refused";
      if (kind == ErrorKind::kLinkLost) return "link_lost";
      // A controller seen but not to be opened says so by its kind's name.
      if (kind == ErrorKind::kPermission) return ErrorName(kind);
      return "not_started";
    case app::UpdateStep::kImage:
      return "bad_image";
    case app::UpdateStep::kChipCheck:
      // The chip answered with a word the image does not fit, or its word could not be read.
      return kind == ErrorKind::kRefused ? "chip_family" : "chip_id_failed";
    case app::UpdateStep::kProgramming:
      break;
  }
  return "failed";
}

std::string ChipIdText(uint32_t word) { return Hex(word, 8); }

void AddOutcomeFields(Json& doc, const ToldOutcome& told) {
  const app::UpdateOutcome& o = told.outcome;
  doc["result"] = o.success ? "success" : "failure";
  doc["code"] = o.code ? Json(*o.code) : Json(nullptr);
  doc["error"] = told.error ? Json(told.error) : Json(nullptr);
  doc["category"] = told.category ? Json(app::WordsOf(*told.category).name) : Json(nullptr);
  doc["reason"] = o.reason;
  doc["chip_id"] = o.chipId ? Json(ChipIdText(*o.chipId)) : Json(nullptr);
}

std::string ReasonText(const app::UpdateOutcome& outcome) {
  return outcome.reason.empty() ? std::string("no reason given") : outcome.reason;
}

std::string FailureText(const ToldOutcome& told) {
  const std::string reason = ReasonText(told.outcome);
  if (!told.category) return reason;
  const std::string sentence = app::FailureSentence(*told.category);
  // An interruption has nothing more to say than its category.
  if (*told.category == app::FailureCategory::kInterrupted) return sentence;
  return sentence + " (reason: " + reason + ")";
}

std::string ProgressBar(int percent, int width) {
  const int filled = percent * width / 100;
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  char number[8];
  std::snprintf(number, sizeof number, "] %3d%%", percent);
  return bar + number;
}

std::string NoControllerMessage(bool several) {
  return std::string("no controller found. Hold ") + (several ? "each controller" : "the controller") +
         " in its update mode while plugging in " + (several ? "its" : "the") +
         " USB cable (see veltisp-cli list).";
}

}  // namespace veltisp::cli
