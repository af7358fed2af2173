// What the flash programmer may change on screen while it works: the progress bar, the
// percentage digit pictures and the PASS mark.
//
// The update driver maps these onto the window's controls; the command line renders the same
// values as a terminal bar. Calls come from the update worker thread.
#pragma once

namespace veltisp::btflash {

enum class DisplayPicture { Hundreds, Tens, Units, Percent, ResultMark };

// Picture numbers: digit d is kDigitBitmapBase + d; the percent sign and the PASS mark.
constexpr int kDigitBitmapBase = 193;
constexpr int kPercentBitmap = 192;
constexpr int kPassBitmap = 204;

class FlashDisplay {
 public:
  virtual ~FlashDisplay() = default;
  virtual void SetProgressPos(int position) = 0;           // progress bar, 0..100
  virtual void ShowPicture(DisplayPicture picture) = 0;    // show and enable
  virtual void SetPicture(DisplayPicture picture, int bitmap) = 0;
};

}  // namespace veltisp::btflash
