// The window's pictures, by the numbers the update driver uses (app/controls.h).
//
// The scenes (background, controllers, icon) are SVG files in this folder, compiled into the
// program as Qt resources and rendered at the size the catalogue gives them. Captions, the
// percentage digits and the PASS/Fail marks are drawn here with QPainter, so that each picture
// gets the exact pixel size its control expects. Nothing here knows when a picture is shown. The
// words the pictures carry are in res/picture_text.h, for both windows.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace veltisp::res {

// The flat colour around every picture's content: the middle of the background picture.
inline constexpr unsigned kSurfaceRgb = 0x1c1e22;

// Size of picture `number` in pixels; an empty size when the catalogue has no such picture.
QSize PictureSize(int number);

// Draws picture `number` at its catalogue size, with `dpr` device pixels per pixel. A null
// pixmap for a number the catalogue does not hold.
QPixmap RenderPicture(int number, qreal dpr = 1.0);

// The application icon (res/veltisp.svg) at the usual icon sizes.
QIcon AppIcon();

}  // namespace veltisp::res
