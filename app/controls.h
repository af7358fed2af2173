// The screen as the update driver sees it: controls addressed by id, pictures by number.
//
// The Qt window implements Controls by posting each change to the GUI thread in order; the
// command line implements it as a terminal progress bar; tests record every call. The driver
// never learns how a control looks.
#pragma once

#include <string_view>

#include "res/pictures.h"

namespace veltisp::app {

// Control ids of the main window.
enum ControlId : int {
  kIdcExit = 147,
  kIdcUpdate = 1004,
  kIdcProgress = 1008,
  kIdcFirmwareVersion = 1073,
  kIdcUnusedPicture = 1105,
  kIdcStatusPicture = 1107,
  kIdcDigitHundreds = 1116,
  kIdcDigitTens = 1117,
  kIdcDigitUnits = 1118,
  kIdcPercent = 1119,
  kIdcResultMark = 1120,
  kIdcUnusedPicture2 = 1121,
  kIdcUnusedPicture3 = 1122,
  kIdcStatusText = 1125,
  kIdcChoose = 1126,  // the page's: asks the browser to let it use a controller
};

// Picture numbers: the artwork's own (res/pictures.h), under the names the driver has always used.
using res::Bitmap;
using enum res::Bitmap;

constexpr std::string_view kWindowTitle = "Firmware Upgrade Tool V2.15 K207";
constexpr std::string_view kStatusText = "UPDATING - please do not disconnect your controller";
// The same on the web page, where leaving the page stops the update as unplugging does.
constexpr std::string_view kPageStatusText = "UPDATING - do not unplug it or leave this page";
// What the status line says once the update has ended, so that every ending tells the person what
// to do next.
constexpr std::string_view kStatusSucceededText = "Update complete - you can unplug the controller";

class Controls {
 public:
  virtual ~Controls() = default;
  virtual void Show(int id, bool visible) = 0;
  virtual void Enable(int id, bool enabled) = 0;
  virtual void SetText(int id, std::string_view text) = 0;
  // A longer explanation of control `id` for whoever asks for it: the window shows it as the
  // control's tooltip and hands it to assistive technology as its description. Empty removes it.
  virtual void SetDescription(int id, std::string_view text) = 0;
  virtual void SetPicture(int id, int bitmap) = 0;
  virtual void SetProgressRange(int id, int low, int high) = 0;
  virtual void SetProgress(int id, int position) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void BringToFront() = 0;
  virtual void Beep() = 0;
  // The pending state changed: show or drop the wait cursor now.
  virtual void RefreshCursor() = 0;
  // A message box with one OK button. Window thread only.
  virtual void MessageBox(std::string_view text, std::string_view caption) = 0;
};

}  // namespace veltisp::app
