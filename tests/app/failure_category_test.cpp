// Each way an update ends maps to the category a person reads, from where it ended, the kind of
// its first cause and the programmer's result; and every category's line fits the words it must.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/failure_category.h"
#include "app/veltisp_dlg.h"

namespace veltisp::app {
namespace {

// Replays a table of update endings, each through a fresh UpdateOutcome and its Fail, and compares
// the name that CategoryOf and WordsOf give with the expected one. A second test walks the
// categories by number and checks their words without the table.
struct Ending {
  const char* how;
  UpdateStep step;
  ErrorKind kind;
  int code;  // 0: programming not reached
  const char* category;
};

// Step and kind decide together: kRefused is test_firmware at kStart, wrong_chip at kChipCheck and
// bad_image at kProgramming. The code alone settles nothing, since -3 appears with not_answering,
// unplugged and interrupted.
const Ending kEndings[] = {
    {"test image refused before the first write", UpdateStep::kStart, ErrorKind::kRefused, 0, "test_firmware"},
    {"unplugged before the update started", UpdateStep::kStart, ErrorKind::kLinkLost, 0, "unplugged"},
    {"controller seen but not to be opened", UpdateStep::kStart, ErrorKind::kPermission, 0, "no_access"},
    {"no controller", UpdateStep::kStart, ErrorKind::kNotFound, 0, "not_connected"},
    {"image header unusable", UpdateStep::kImage, ErrorKind::kBadInput, 0, "bad_image"},
    {"chip of another family", UpdateStep::kChipCheck, ErrorKind::kRefused, 0, "wrong_chip"},
    {"chip word never came", UpdateStep::kChipCheck, ErrorKind::kTimedOut, 0, "not_answering"},
    {"chip word answered with garbage", UpdateStep::kChipCheck, ErrorKind::kBadReply, 0, "bad_answer"},
    {"no block-end event (bad check)", UpdateStep::kProgramming, ErrorKind::kTimedOut, -3, "not_answering"},
    {"record read back wrong", UpdateStep::kProgramming, ErrorKind::kBadReply, -4, "bad_answer"},
    {"image and check table disagree", UpdateStep::kProgramming, ErrorKind::kRefused, -5, "bad_image"},
    {"unplugged in the final pause", UpdateStep::kProgramming, ErrorKind::kLinkLost, -6, "unplugged"},
    {"unplugged mid-block", UpdateStep::kProgramming, ErrorKind::kLinkLost, -3, "unplugged"},
    {"system refused a write", UpdateStep::kProgramming, ErrorKind::kIo, -4, "link_failed"},
    {"stopped by Ctrl+C", UpdateStep::kProgramming, ErrorKind::kInterrupted, -3, "interrupted"},
};

TEST(FailureCategory, EachEndingHasTheCategoryAPersonActsOn) {
  for (const Ending& e : kEndings) {
    UpdateOutcome outcome;
    // Zero is only the table's mark, so those rows keep the code a new outcome starts with.
    if (e.code != 0) outcome.code = e.code;
    // The reason is the same in every row, so no category here can depend on its wording.
    outcome.Fail(e.step, {e.kind, "why"});
    EXPECT_STREQ(WordsOf(CategoryOf(outcome)).name, e.category) << e.how;
  }
}

TEST(FailureCategory, NamesScriptsReadAreDistinctAndEachSaysWhatToDo) {
  std::set<std::string> names;
  // Relies on the enumerators running without gaps from 0 to kLinkFailed; one added after
  // kLinkFailed would go unchecked until this bound moves.
  for (int i = 0; i <= static_cast<int>(FailureCategory::kLinkFailed); ++i) {
    const auto category = static_cast<FailureCategory>(i);
    const FailureWords& words = WordsOf(category);
    // insert reports false in second when an earlier category already used the name.
    EXPECT_TRUE(names.insert(words.name).second) << words.name;
    EXPECT_GT(std::string(words.next).size(), 0u) << words.name;
  }
}

}  // namespace
}  // namespace veltisp::app
