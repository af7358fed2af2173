// Renders the picture catalogue: SVG scenes from the resources plus captions and marks drawn here.
#include "res/artwork.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QSvgRenderer>

#include <array>
#include <vector>

#include "res/picture_text.h"
#include "res/pictures.h"

namespace veltisp::res {
namespace {

using res::Bitmap;

const QColor kSurface = QColor::fromRgb(kSurfaceRgb);
const QColor kCaption(0xe9, 0xeb, 0xef);
const QColor kOrange(255, 128, 0);
const QColor kGreen(0x3e, 0xe6, 0x6b);
const QColor kGreenUnlit(0x23, 0x2b, 0x26);
const QColor kRed(0xff, 0x45, 0x3a);

std::vector<QString> Steps(const std::string_view (&steps)[2]) {
  return {QString::fromLatin1(steps[0].data(), static_cast<qsizetype>(steps[0].size())),
          QString::fromLatin1(steps[1].data(), static_cast<qsizetype>(steps[1].size()))};
}

constexpr QSize kSceneSize(255, 411);
constexpr QSize kDigitSize(11, 17);

// Where a scene's caption goes: below the controller, above the picture's lower edge.
constexpr qreal kCaptionTop = 348;
constexpr qreal kCaptionBottom = 406;

QFont CaptionFont(int pixelSize, QFont::Weight weight) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

void DrawSvg(QPainter& p, const QString& resource, const QRectF& target) {
  QSvgRenderer renderer(resource);
  if (renderer.isValid()) renderer.render(&p, target);
}

// Numbered steps, each wrapped under its own number, the block centred in the caption area.
void DrawSteps(QPainter& p, const std::vector<QString>& steps, const QColor& colour) {
  const QFont font = CaptionFont(12, QFont::Normal);
  p.setFont(font);
  p.setPen(colour);
  const qreal numberWidth = 16;
  const QRectF column(10 + numberWidth, 0, kSceneSize.width() - 20 - numberWidth, 1000);
  const int flags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;
  const qreal gap = 5;

  std::vector<QRectF> bounds;
  qreal total = 0;
  for (const QString& step : steps) {
    bounds.push_back(p.boundingRect(column, flags, step));
    total += bounds.back().height();
  }
  total += gap * static_cast<qreal>(steps.size() - 1);

  qreal y = kCaptionTop + (kCaptionBottom - kCaptionTop - total) / 2;
  for (size_t i = 0; i < steps.size(); ++i) {
    p.drawText(QRectF(10, y, numberWidth, bounds[i].height()), Qt::AlignLeft | Qt::AlignTop,
               QString::number(i + 1) + QLatin1Char('.'));
    p.drawText(QRectF(column.left(), y, column.width(), bounds[i].height()), flags, steps[i]);
    y += bounds[i].height() + gap;
  }
}

void DrawWarning(QPainter& p, const QString& text) {
  p.setFont(CaptionFont(14, QFont::DemiBold));
  p.setPen(kOrange);
  p.drawText(QRectF(0, kCaptionTop, kSceneSize.width(), kCaptionBottom - kCaptionTop),
             Qt::AlignCenter | Qt::TextWordWrap, text);
}

// A segment of a seven-segment figure between two points, pointed at both ends.
QPolygonF Segment(QPointF from, QPointF to, qreal thickness) {
  const qreal h = thickness / 2;
  const qreal gap = 0.45;
  if (from.y() == to.y()) {
    const qreal y = from.y();
    const qreal x0 = from.x() + gap, x1 = to.x() - gap;
    return QPolygonF({{x0, y}, {x0 + h, y - h}, {x1 - h, y - h}, {x1, y}, {x1 - h, y + h},
                      {x0 + h, y + h}});
  }
  const qreal x = from.x();
  const qreal y0 = from.y() + gap, y1 = to.y() - gap;
  return QPolygonF({{x, y0}, {x + h, y0 + h}, {x + h, y1 - h}, {x, y1}, {x - h, y1 - h},
                    {x - h, y0 + h}});
}

// The percentage figures look like a lit LED readout: unlit segments stay faintly visible.
// A one is the exception. On a readout its two segments sit on the right of the cell, which at
// this size leaves a gap before it and none after, and the break between them makes the upper one
// a dot, so that "15 %" reads as "i5 %"; here it is one unbroken stroke in the middle of its cell,
// alone, since the faint figure eight around it would cross it.
void DrawDigit(QPainter& p, int digit) {
  // Segments a..g, clockwise from the top, g in the middle.
  static constexpr std::array<unsigned char, 10> kLit = {0x3f, 0x06, 0x5b, 0x4f, 0x66,
                                                         0x6d, 0x7d, 0x07, 0x7f, 0x6f};
  const qreal l = 2.6, r = 8.6, t = 2.0, m = 8.5, b = 15.0, w = 1.9;
  p.setTransform(QTransform(1, 0, -0.07, 1, 0.6, 0), true);  // a slight forward lean
  p.setPen(Qt::NoPen);
  if (digit == 1) {
    const qreal centre = (l + r) / 2;
    p.setBrush(kGreen);
    p.drawPolygon(Segment({centre, t}, {centre, b}, w));
    return;
  }
  const std::array<QPolygonF, 7> segments = {
      Segment({l, t}, {r, t}, w), Segment({r, t}, {r, m}, w), Segment({r, m}, {r, b}, w),
      Segment({l, b}, {r, b}, w), Segment({l, m}, {l, b}, w), Segment({l, t}, {l, m}, w),
      Segment({l, m}, {r, m}, w)};
  for (int s = 0; s < 7; ++s) {
    const bool lit = (kLit[static_cast<size_t>(digit)] >> s) & 1;
    p.setBrush(lit ? kGreen : kGreenUnlit);
    p.drawPolygon(segments[static_cast<size_t>(s)]);
  }
}

void DrawPercent(QPainter& p) {
  p.setTransform(QTransform(1, 0, -0.07, 1, 0.6, 0), true);
  p.setPen(QPen(kGreen, 1.8, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(6, 5.2), 2.5, 2.6);
  p.drawEllipse(QPointF(13.2, 12.2), 2.5, 2.6);
  p.drawLine(QPointF(14.2, 2.2), QPointF(5, 15.2));
}

void DrawWord(QPainter& p, const QSize& size, const QString& word, const QColor& colour) {
  QFont font = CaptionFont(15, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  p.setFont(font);
  p.setPen(colour);
  p.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, word);
}

}  // namespace

QSize PictureSize(int number) {
  switch (number) {
    case res::kBmpBackground: return {1084, 675};
    case res::kBmpConnected:
    case res::kBmpWaiting:
    case res::kBmpDarkController:
    case res::kBmpUnplug:
    case res::kBmpSucceeded: return kSceneSize;
    case res::kBmpPercent: return {19, 17};
    case res::kBmpPass: return {57, 18};
    case res::kBmpFail: return {34, 18};
    default:
      if (number >= res::kBmpDigit0 && number <= res::kBmpDigit0 + 9) return kDigitSize;
      return {};
  }
}

QPixmap RenderPicture(int number, qreal dpr) {
  const QSize size = PictureSize(number);
  if (size.isEmpty()) return {};
  QPixmap pixmap(size * dpr);
  pixmap.fill(kSurface);
  QPainter p(&pixmap);
  // Scaled by hand: a painter takes a device pixel ratio below 1 as 1, which would draw a picture
  // shown smaller than its catalogue size at full size and cut it off.
  p.scale(static_cast<qreal>(pixmap.width()) / size.width(),
          static_cast<qreal>(pixmap.height()) / size.height());
  p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                   QPainter::SmoothPixmapTransform);
  const QRectF all(QPointF(0, 0), QSizeF(size));
  const QString light = QStringLiteral(":/veltisp/controller_light.svg");

  switch (number) {
    case res::kBmpBackground:
      DrawSvg(p, QStringLiteral(":/veltisp/background.svg"), all);
      break;
    case res::kBmpWaiting:
      DrawSvg(p, light, all);
      DrawSteps(p, Steps(kWaitingSteps), kCaption);
      break;
    case res::kBmpConnected:
    case res::kBmpSucceeded:
      DrawSvg(p, light, all);
      break;
    case res::kBmpUnplug:
      DrawSvg(p, light, all);
      DrawWarning(p, QString::fromLatin1(kUnplugCaption.data(),
                                        static_cast<qsizetype>(kUnplugCaption.size())));
      break;
    case res::kBmpDarkController:
      DrawSvg(p, QStringLiteral(":/veltisp/controller_dark.svg"), all);
      DrawSteps(p, Steps(kDarkSteps), kCaption);
      break;
    case res::kBmpPercent:
      DrawPercent(p);
      break;
    case res::kBmpPass:
      DrawWord(p, size, QStringLiteral("PASS"), kGreen);
      break;
    case res::kBmpFail:
      DrawWord(p, size, QStringLiteral("Fail"), kRed);
      break;
    default:
      DrawDigit(p, number - res::kBmpDigit0);
      break;
  }
  p.end();
  pixmap.setDevicePixelRatio(dpr);
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  QSvgRenderer renderer(QStringLiteral(":/veltisp/veltisp.svg"));
  if (!renderer.isValid()) return icon;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, side, side));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace veltisp::res
