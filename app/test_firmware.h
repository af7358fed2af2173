// What a build that carries test firmware may write, and the words it uses to say so.
//
// Without the product's firmware the built-in image is the generated placeholder: the product's
// layout filled with test data. Written into a real controller it would replace working firmware
// with garbage, so such a build updates only emulated controllers unless the person running it
// asks for the test data explicitly (--allow-test-firmware, for testing the tool on a spare
// device). Reading a controller (list, info) is harmless and stays allowed. A build with the real
// image refuses nothing here.
#pragma once

#include <string>
#include <string_view>

namespace veltisp::link {
class HidBackend;
}

namespace veltisp::app {

// The option that lets test firmware through to real controllers.
constexpr std::string_view kAllowTestFirmwareOption = "--allow-test-firmware";

// The window's status line in a test build while nothing is being updated.
constexpr std::string_view kTestBuildNotice = "TEST BUILD - test firmware, for emulated controllers";
// The status line when the controller connected is one the build will not write.
constexpr std::string_view kTestFirmwareRefusedText = "TEST BUILD - refused: this is a real controller";

// The whole explanation: the command line's error, the status line's tooltip and the log. `page`:
// the words for the web page, which has none of the installed programs' options.
std::string TestFirmwareRefusalText(bool page = false);
// The test build's notice in full, for the status line's tooltip while it waits.
std::string TestBuildNoticeText();

// Why an image may not be written to the controllers of a backend that does (or does not) reach
// real ones, or empty when it may: refused only for test data on a real controller without
// `allowed`.
std::string TestFirmwareRefusal(bool reachesRealControllers, bool imageIsTestData, bool allowed,
                                bool page = false);

}  // namespace veltisp::app
