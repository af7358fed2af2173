#include "app/cli/outcome.h"

#include <cstdio>
#include <string_view>

#include "app/test_firmware.h"
#include "btflash/flash_programmer.h"

namespace veltisp::cli {

ToldOutcome Tell(const app::UpdateOutcome& outcome, bool interrupted) {
  ToldOutcome told{outcome, nullptr};
  if (outcome.success) return told;
  if (interrupted) {
    told.outcome.reason = "interrupted";
    told.outcome.code.reset();
    told.error = "interrupted";
  } else if (outcome.code) {
    told.error = btflash::ProgramResultName(*outcome.code);
  } else {
    told.error = FailureName(outcome);
  }
  return told;
}

const char* FailureName(const app::UpdateOutcome& outcome) {
  // The outcome carries the driver's words only, so the reasons it gives before programming are
  // told apart by how they open. Each row is the start of one reason the driver, the fleet or the
  // chip identification writes; a chip that answered with a word the image does not fit is the
  // one failure with an identification word and no code.
  if (outcome.chipId) return "chip_family";
  if (outcome.reason == app::TestFirmwareRefusalText()) return "refused";
  static constexpr struct {
    std::string_view opening;
    const char* name;
  } kReasons[] = {
      {"the firmware image cannot be used", "bad_image"},
      {"chip identification: ", "chip_id_failed"},
      {"the controller was disconnected before the update started", "link_lost"},
      {"the controller could not be opened", "link_lost"},
      {"the update could not be started", "not_started"},
  };
  for (const auto& row : kReasons)
    if (outcome.reason.starts_with(row.opening)) return row.name;
  return "failed";
}

void AddOutcomeFields(Json& doc, const ToldOutcome& told) {
  const app::UpdateOutcome& o = told.outcome;
  doc["result"] = o.success ? "success" : "failure";
  doc["code"] = o.code ? Json(*o.code) : Json(nullptr);
  doc["error"] = told.error ? Json(told.error) : Json(nullptr);
  doc["reason"] = o.reason;
  doc["chip_id"] = o.chipId ? Json(*o.chipId) : Json(nullptr);
}

std::string ReasonText(const app::UpdateOutcome& outcome) {
  return outcome.reason.empty() ? std::string("no reason given") : outcome.reason;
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
