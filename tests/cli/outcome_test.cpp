// How an update's outcome is told: the JSON's `error` beside `code`, its `category`, and the
// rewrite after a signal. The outcomes are the ones the driver and the fleet end updates with.
#include <gtest/gtest.h>

#include <map>

#include "app/cli/outcome.h"
#include "app/test_firmware.h"

namespace veltisp {
namespace {

using app::UpdateStep;

app::UpdateOutcome Success() {
  app::UpdateOutcome outcome;
  outcome.success = true;
  outcome.code = 0;
  outcome.step = UpdateStep::kProgramming;
  outcome.chipId = 0x58560000;
  return outcome;
}

// A failure as the driver and the fleet end one: where, the kind and the words, the programmer's
// result when programming was reached, the identification word when it was read.
app::UpdateOutcome Failure(UpdateStep step, ErrorKind kind, std::string reason,
                           std::optional<int> code = std::nullopt,
                           std::optional<uint32_t> chipId = std::nullopt) {
  app::UpdateOutcome outcome;
  outcome.Fail(step, {kind, std::move(reason)});
  outcome.code = code;
  outcome.chipId = chipId;
  return outcome;
}

TEST(ToldOutcome, ErrorNamesWhyAndCodeKeepsItsNumber) {
  struct Case {
    const char* what;
    app::UpdateOutcome outcome;
    bool interrupted;
    const char* error;  // null: JSON null
    std::optional<int> code;
    const char* reason;
    const char* category;  // null: JSON null
  } cases[] = {
      {"success", Success(), false, nullptr, 0, "", nullptr},
      {"success that outran the signal", Success(), true, nullptr, 0, "", nullptr},
      {"no block-end event",
       Failure(UpdateStep::kProgramming, ErrorKind::kTimedOut, "block 0: no event", -3, 0x58560000), false,
       "chunk_failed", -3, "block 0: no event", "not_answering"},
      {"link gone in the final pause",
       Failure(UpdateStep::kProgramming, ErrorKind::kLinkLost, "gone", -6, 0x58560000), false, "end_unconfirmed",
       -6, "gone", "unplugged"},
      {"interrupted while programming",
       Failure(UpdateStep::kProgramming, ErrorKind::kLinkLost, "block 2: read: closed", -3, 0x58560000), true,
       "interrupted", std::nullopt, "interrupted", "interrupted"},
      {"interrupted before it began", app::UpdateOutcome{}, true, "interrupted", std::nullopt, "interrupted", "interrupted"},
      {"a chip the image does not fit",
       Failure(UpdateStep::kChipCheck, ErrorKind::kRefused, "chip 8807 (...) cannot take", std::nullopt,
               0x88070000),
       false, "chip_family", std::nullopt, "chip 8807 (...) cannot take", "wrong_chip"},
      {"no identification word",
       Failure(UpdateStep::kChipCheck, ErrorKind::kTimedOut, "chip identification: reading 0x00000000: no report"),
       false, "chip_id_failed", std::nullopt, "chip identification: reading 0x00000000: no report", "not_answering"},
      {"an identification word that did not decode",
       Failure(UpdateStep::kChipCheck, ErrorKind::kBadReply, "chip identification: bad checksum"), false,
       "chip_id_failed", std::nullopt, "chip identification: bad checksum", "bad_answer"},
      {"an image that cannot be used",
       Failure(UpdateStep::kImage, ErrorKind::kBadInput, "the firmware image cannot be used: line 3"), false,
       "bad_image", std::nullopt, "the firmware image cannot be used: line 3", "bad_image"},
      {"unplugged before it started",
       Failure(UpdateStep::kStart, ErrorKind::kLinkLost, "the controller was disconnected before the update started"),
       false, "link_lost", std::nullopt, "the controller was disconnected before the update started", "unplugged"},
      {"test firmware for a real controller",
       Failure(UpdateStep::kStart, ErrorKind::kRefused, app::TestFirmwareRefusalText()), false, "refused",
       std::nullopt, nullptr, "test_firmware"},
      {"an update the driver would not start",
       Failure(UpdateStep::kStart, ErrorKind::kIo, "the update could not be started"), false, "not_started",
       std::nullopt, "the update could not be started", "link_failed"},
      {"a controller that may not be opened",
       Failure(UpdateStep::kStart, ErrorKind::kPermission, "no access to /dev/hidraw3"), false, "permission",
       std::nullopt, "no access to /dev/hidraw3", "no_access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cli::ToldOutcome told = cli::Tell(c.outcome, c.interrupted);
    cli::Json doc;
    cli::AddOutcomeFields(doc, told);
    EXPECT_EQ(doc["result"], c.outcome.success ? "success" : "failure");
    EXPECT_EQ(doc["code"], c.code ? cli::Json(*c.code) : cli::Json(nullptr));
    EXPECT_EQ(doc["error"], c.error ? cli::Json(c.error) : cli::Json(nullptr));
    EXPECT_EQ(doc["category"], c.category ? cli::Json(c.category) : cli::Json(nullptr));
    if (c.reason) {
      EXPECT_EQ(doc["reason"], c.reason);
    }
    // The word as every text shows it.
    const std::map<uint32_t, std::string> words = {{0x58560000, "0x58560000"}, {0x88070000, "0x88070000"}};
    EXPECT_EQ(doc["chip_id"], c.outcome.chipId ? cli::Json(words.at(*c.outcome.chipId)) : cli::Json(nullptr));
    // The fields in the order scripts and people have read them, `error` beside `code`, the
    // category a person reads beside the reason.
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "code", "error", "category", "reason", "chip_id"}));
  }
  // Eight digits always, as the info command prints it.
  EXPECT_EQ(cli::ChipIdText(0x00AB1234), "0x00AB1234");
}

}  // namespace
}  // namespace veltisp
