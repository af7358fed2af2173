/*
 * Decides whether test data may go into a controller and words the refusal. TestFirmwareRefusal
 * weighs three flags and returns either an empty string or the text of TestFirmwareRefusalText, so
 * the string is both the verdict and its explanation. The functions keep no state.
 */
#include "app/test_firmware.h"

namespace veltisp::app {

std::string TestFirmwareRefusalText(bool page) {
  if (page)
    return "this page carries test firmware (generated test data, not the controller's firmware) "
           "and does not write it into a real controller: it would replace the controller's "
           "firmware with garbage. Try the page with a simulated controller instead: add ?simulate "
           "to its address.";
  return "this build carries test firmware (generated test data, not the controller's firmware) "
         "and does not write it into a real controller: it would replace the controller's "
         "firmware with garbage. Build veltisp with the real image (README: \"Building with "
         "another firmware image\"), or try the tool on an emulated controller (--simulate, "
         "--virtual DIR). " +
         std::string(kAllowTestFirmwareOption) +
         " writes the test data anyway, for testing the tool on a spare device.";
}

std::string TestBuildNoticeText() {
  return "This build carries test firmware (generated test data, not the controller's "
         "firmware). It updates emulated controllers only and refuses a real one.";
}

std::string TestFirmwareRefusal(bool reachesRealControllers, bool imageIsTestData, bool allowed,
                                bool page) {
  // One false condition is enough to permit the write: test data for a real controller with
  // `allowed` true gives the empty string, with `allowed` false the text.
  if (!reachesRealControllers || !imageIsTestData || allowed) return {};
  return TestFirmwareRefusalText(page);
}

}  // namespace veltisp::app
