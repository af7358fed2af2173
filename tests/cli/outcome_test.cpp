// How an update's outcome is told: the JSON's `error` beside `code`, and the rewrite after a
// signal. The outcomes are the ones the driver and the fleet end updates with.
#include <gtest/gtest.h>

#include "app/cli/outcome.h"
#include "app/test_firmware.h"

namespace veltisp {
namespace {

app::UpdateOutcome Outcome(bool success, std::optional<int> code, std::string reason,
                           std::optional<uint32_t> chipId = std::nullopt) {
  return {success, code, std::move(reason), chipId};
}

TEST(ToldOutcome, ErrorNamesWhyAndCodeKeepsItsNumber) {
  struct Case {
    const char* what;
    app::UpdateOutcome outcome;
    bool interrupted;
    const char* error;  // null: JSON null
    std::optional<int> code;
    const char* reason;
  } cases[] = {
      {"success", Outcome(true, 0, "", 0x58560000), false, nullptr, 0, ""},
      {"success that outran the signal", Outcome(true, 0, "", 0x58560000), true, nullptr, 0, ""},
      {"no block-end event", Outcome(false, -3, "block 0: no event", 0x58560000), false, "chunk_failed", -3,
       "block 0: no event"},
      {"link gone in the final pause", Outcome(false, -6, "gone", 0x58560000), false, "end_unconfirmed", -6, "gone"},
      {"interrupted while programming", Outcome(false, -3, "block 2: read: closed", 0x58560000), true, "interrupted",
       std::nullopt, "interrupted"},
      {"interrupted before it began", Outcome(false, std::nullopt, ""), true, "interrupted", std::nullopt,
       "interrupted"},
      {"a chip the image does not fit", Outcome(false, std::nullopt, "chip 8807 (...) cannot take", 0x88070000), false,
       "chip_family", std::nullopt, "chip 8807 (...) cannot take"},
      {"no identification word",
       Outcome(false, std::nullopt, "chip identification: reading 0x00000000: no report"), false,
       "chip_id_failed", std::nullopt, "chip identification: reading 0x00000000: no report"},
      {"unplugged before it started",
       Outcome(false, std::nullopt, "the controller was disconnected before the update started"), false,
       "link_lost", std::nullopt, "the controller was disconnected before the update started"},
      {"test firmware for a real controller", Outcome(false, std::nullopt, app::TestFirmwareRefusalText()), false,
       "refused", std::nullopt, nullptr},
      {"a reason nobody named", Outcome(false, std::nullopt, "something new"), false, "failed", std::nullopt,
       "something new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cli::ToldOutcome told = cli::Tell(c.outcome, c.interrupted);
    cli::Json doc;
    cli::AddOutcomeFields(doc, told);
    EXPECT_EQ(doc["result"], c.outcome.success ? "success" : "failure");
    EXPECT_EQ(doc["code"], c.code ? cli::Json(*c.code) : cli::Json(nullptr));
    EXPECT_EQ(doc["error"], c.error ? cli::Json(c.error) : cli::Json(nullptr));
    if (c.reason) {
      EXPECT_EQ(doc["reason"], c.reason);
    }
    EXPECT_EQ(doc["chip_id"], c.outcome.chipId ? cli::Json(*c.outcome.chipId) : cli::Json(nullptr));
    // The fields in the order scripts and people have read them, `error` beside `code`.
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "code", "error", "reason", "chip_id"}));
  }
}

}  // namespace
}  // namespace veltisp
