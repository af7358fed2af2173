/*
 * Turns a failed update's outcome into a category and that category into text. CategoryOf looks at
 * the status kind first and at the step only where the kind leaves the cause open. WordsOf holds
 * the fixed texts, and the sentence, status line and description are all put together from them.
 * RetryHelps decides whether the texts shown after a failure ask for another update or say what to
 * do instead.
 */
#include "app/failure_category.h"

#include <cctype>
#include <iterator>

#include "app/veltisp_dlg.h"

namespace veltisp::app {

FailureCategory CategoryOf(const UpdateOutcome& outcome) {
  // The kind of the first cause says most; where the update ended tells apart what a refusal was.
  switch (outcome.status.kind()) {
    case ErrorKind::kInterrupted: return FailureCategory::kInterrupted;
    case ErrorKind::kPermission: return FailureCategory::kNoAccess;
    case ErrorKind::kNotFound: return FailureCategory::kNotConnected;
    case ErrorKind::kTimedOut: return FailureCategory::kNotAnswering;
    case ErrorKind::kBadReply: return FailureCategory::kBadAnswer;
    case ErrorKind::kBadInput: return FailureCategory::kBadImage;
    case ErrorKind::kLinkLost: return FailureCategory::kUnplugged;
    case ErrorKind::kRefused:
      switch (outcome.step) {
        case UpdateStep::kStart: return FailureCategory::kTestFirmware;
        case UpdateStep::kChipCheck: return FailureCategory::kWrongChip;
        // The image and its check table do not fit (nothing was sent), or its header.
        case UpdateStep::kImage:
        case UpdateStep::kProgramming: return FailureCategory::kBadImage;
      }
      break;
    // These kinds name no cause, so they fall to the step test below the switch.
    case ErrorKind::kIo:
    case ErrorKind::kNone:
      break;
  }
  // A kIo error at kImage thus gives kBadImage, while the same error at kProgramming gives
  // kLinkFailed.
  if (outcome.step == UpdateStep::kImage) return FailureCategory::kBadImage;
  return FailureCategory::kLinkFailed;
}

// The category's number is the row's index, so the rows must keep the enum's order: kBadImage is 7
// and picks the eighth row, "bad_image".
const FailureWords& WordsOf(FailureCategory category) {
  // Short enough that the sentence fits the window's status line at every scale (the window test
  // checks each).
  static const FailureWords kWords[] = {
      {"unplugged", "the controller was unplugged", "plug it in and try again"},
      {"not_answering", "the controller stopped answering", "unplug it and try again"},
      {"bad_answer", "the controller answered wrongly", "unplug it and try again"},
      {"wrong_chip", "this tool cannot update this controller", "ask its maker"},
      {"interrupted", "the update was interrupted", "run it again to finish it"},
      {"no_access", "the controller could not be opened", "see veltisp-cli list"},
      {"test_firmware", "this build carries test firmware", "use a product build"},
      {"bad_image", "the built-in firmware is damaged", "use another build"},
      {"not_connected", "no controller was connected", "plug it in, in update mode"},
      {"link_failed", "the link to the controller failed", "unplug it and try again"},
  };
  // Catches a missing or extra row but not two swapped ones, and counts on kLinkFailed staying the
  // last enumerator.
  static_assert(std::size(kWords) == static_cast<size_t>(FailureCategory::kLinkFailed) + 1);
  return kWords[static_cast<int>(category)];
}

std::string FailureSentence(FailureCategory category) {
  const FailureWords& words = WordsOf(category);
  return std::string(words.what) + " - " + words.next;
}

bool RetryHelps(FailureCategory category) {
  switch (category) {
    case FailureCategory::kWrongChip:
    case FailureCategory::kTestFirmware:
    case FailureCategory::kBadImage:
    case FailureCategory::kNoAccess:
      return false;
    // A category added to the enum counts as worth retrying until it is listed above.
    default:
      return true;
  }
}

std::string UnfinishedStatusLine(FailureCategory category) {
  // For kWrongChip this gives "This tool cannot update this controller - ask its maker".
  if (!RetryHelps(category)) return FailedStatusLine(category);
  return "The last update failed - the controller needs it again";
}

std::string UnfinishedDescription(FailureCategory category, const std::string& reason) {
  std::string text = "The last update failed: " + std::string(WordsOf(category).what) + ".";
  if (RetryHelps(category))
    text += " The controller may be left without working firmware: plug it in, in update mode, and "
            "update it again.";
  else
    text += " What to do: " + std::string(WordsOf(category).next) + ".";
  if (!reason.empty()) text += "\n\nUpdate failed: " + reason;
  return text;
}

std::string FailedStatusLine(FailureCategory category) {
  std::string line = FailureSentence(category);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char. The
  // line is never empty, since the sentence always holds " - ".
  line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  return line;
}

}  // namespace veltisp::app
