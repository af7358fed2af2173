// What the flash programmer tells the screen while it works: the percentage reached, and the end.
//
// The programmer only reports values; how they look (a bar and digit pictures in the window, a
// terminal bar in the command line) is the host's choice. Calls come from the update worker thread.
#pragma once

namespace veltisp::btflash {

class FlashDisplay {
 public:
  virtual ~FlashDisplay() = default;
  // After each block: the percentage reached so far, 1 to 95 (100 waits for the end).
  virtual void ShowProgress(int percent) = 0;
  // The image was written and the controller was still there after the final pause: 100 % and
  // the PASS mark.
  virtual void ShowCompleted() = 0;
};

}  // namespace veltisp::btflash
