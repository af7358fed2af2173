// The percentage's figures as drawn by the shared artwork, which both windows show: a one must read
// as a one beside the other figures, at every density the pictures are drawn for.
#include <QImage>

#include <algorithm>

#include <gtest/gtest.h>

#include "res/artwork.h"
#include "res/pictures.h"

namespace veltisp::res {
namespace {

// The columns and rows the lit (green) segments cover, and the lit pixels' mean column.
struct Lit {
  int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
  double meanX = 0;
};

Lit LitPart(const QImage& image) {
  Lit lit;
  double sum = 0;
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (qGreen(p) < 160 || qRed(p) > 140) continue;
      lit.left = std::min(lit.left, x);
      lit.right = std::max(lit.right, x);
      lit.top = std::min(lit.top, y);
      lit.bottom = std::max(lit.bottom, y);
      sum += x;
      ++count;
    }
  lit.meanX = count ? sum / count : -1;
  return lit;
}

TEST(Digits, AOneStandsInTheMiddleOfItsCellAsTallAsTheOtherFigures) {
  for (const double scale : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(scale);
    const QImage one = RenderPicture(kBmpDigit0 + 1, scale).toImage();
    const QImage eight = RenderPicture(kBmpDigit0 + 8, scale).toImage();
    const Lit a = LitPart(one), b = LitPart(eight);
    ASSERT_GE(a.right, 0);
    // Centred: on a readout's right-hand segments it would sit some 3 px right of the middle at
    // full size, which at that size reads as an "i" hugging the next figure.
    EXPECT_NEAR(one.width() / 2.0, a.meanX + 0.5, 0.75 * scale);
    // A narrow stroke, not a figure's width, as tall as the eight beside it but for the half
    // strokes of its top and bottom bars.
    EXPECT_LT(a.right - a.left, (b.right - b.left) / 2);
    EXPECT_LE(a.top - b.top, 2 * scale + 0.5);
    EXPECT_LE(b.bottom - a.bottom, 2 * scale + 0.5);
  }
}

}  // namespace
}  // namespace veltisp::res
