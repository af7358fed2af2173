// The words the window's pictures carry: drawn into them by the artwork and given, as they are, to
// assistive technology by both windows. Plain C++, so that a window without Qt can name its
// pictures with the same words the Linux window uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "res/pictures.h"

namespace veltisp::res {

// The two numbered steps under the controller, line by line.
inline constexpr std::string_view kWaitingSteps[] = {
    "Press and hold the Triangle key", "Connect the controller to PC via USB cable provided"};
inline constexpr std::string_view kDarkSteps[] = {
    "Hold the Triangle and Home keys", "Keep holding both while you plug in the USB cable"};
inline constexpr std::string_view kUnplugCaption = "Unplug the USB and try again.";

// The words picture `number` carries (its caption, mark or figure); empty for the background and
// for numbers the catalogue does not hold.
inline std::string PictureText(int number) {
  auto steps = [](const std::string_view (&s)[2]) {
    return "1. " + std::string(s[0]) + ". 2. " + std::string(s[1]) + ".";
  };
  switch (number) {
    case kBmpWaiting: return steps(kWaitingSteps);
    case kBmpDarkController: return steps(kDarkSteps);
    case kBmpConnected:
    case kBmpSucceeded: return "The controller, connected to the PC by USB cable";
    case kBmpUnplug: return std::string(kUnplugCaption);
    case kBmpPass: return "PASS";
    case kBmpFail: return "Fail";
    case kBmpPercent: return "%";
    default:
      if (number >= kBmpDigit0 && number <= kBmpDigit0 + 9)
        return std::string(1, static_cast<char>('0' + (number - kBmpDigit0)));
      return {};
  }
}

// The percentage is several pictures; the percent sign carries the whole figure, from the digit
// pictures that are shown (hundreds first), e.g. "42 %", or "%" when none is.
inline std::string PercentageText(const std::vector<int>& shownDigits) {
  std::string figure;
  for (int number : shownDigits) figure += PictureText(number);
  return figure.empty() ? std::string("%") : figure + " %";
}

}  // namespace veltisp::res
