// veltisp-bitmaps: draws the picture catalogue from the artwork sources into the files the Windows
// resource compiler embeds, so that the Windows window shows the very pictures the Linux window
// draws and nobody keeps a second copy in step by hand. Runs on the build machine (offscreen).
//
//   veltisp-bitmaps OUTDIR
//   veltisp-bitmaps --png OUTDIR
//
// With --png it draws them for the web page instead: N.png, N@150.png and N@200.png (PNG keeps
// them small to download) and the icon as veltisp.png.
//
// Writes, for every picture N and scale S of res/pictures.h, a plain 24-bit bitmap (the 3.x form
// windres reads) named N.bmp at 100 % and N@S.bmp above; the icon as veltisp.ico; and
// pictures.rc, the resource lines that give each file its number.
#include <QApplication>
#include <QFile>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <vector>

#include "res/artwork.h"
#include "res/pictures.h"

namespace {

using namespace veltisp::res;

QString BitmapName(int number, int percent) {
  return percent == 100 ? QStringLiteral("%1.bmp").arg(number)
                        : QStringLiteral("%1@%2.bmp").arg(number).arg(percent);
}

void PutLe16(QByteArray& out, unsigned v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>((v >> 8) & 0xff));
}
void PutLe32(QByteArray& out, unsigned v) {
  PutLe16(out, v & 0xffff);
  PutLe16(out, v >> 16);
}

// One icon image as Windows keeps it inside an .ico: a 32-bit bottom-up DIB of twice the height
// (colour rows, then the AND mask), which every Windows version and Wine read.
QByteArray IconDib(const QImage& argb) {
  const int side = argb.width();
  QByteArray dib;
  PutLe32(dib, 40);
  PutLe32(dib, static_cast<unsigned>(side));
  PutLe32(dib, static_cast<unsigned>(side * 2));
  PutLe16(dib, 1);
  PutLe16(dib, 32);
  for (int i = 0; i < 6; ++i) PutLe32(dib, 0);
  for (int y = side - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < side; ++x) PutLe32(dib, row[x]);  // BGRA in memory, as the DIB wants
  }
  // The mask is all zero: the alpha channel says what is transparent. Rows are 32-bit aligned.
  const int maskRow = ((side + 31) / 32) * 4;
  dib.append(QByteArray(maskRow * side, '\0'));
  return dib;
}

bool WriteIcon(const QString& path) {
  QSvgRenderer renderer(QStringLiteral(":/veltisp/veltisp.svg"));
  if (!renderer.isValid()) return false;
  const int sides[] = {16, 20, 24, 32, 40, 48, 64};
  std::vector<QByteArray> images;
  for (int side : sides) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, side, side));
    p.end();
    images.push_back(IconDib(image));
  }
  QByteArray ico;
  PutLe16(ico, 0);
  PutLe16(ico, 1);  // an icon, not a cursor
  PutLe16(ico, static_cast<unsigned>(images.size()));
  unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    ico.append(static_cast<char>(sides[i]));
    ico.append(static_cast<char>(sides[i]));
    ico.append('\0');  // no palette
    ico.append('\0');
    PutLe16(ico, 1);
    PutLe16(ico, 32);
    PutLe32(ico, static_cast<unsigned>(images[i].size()));
    PutLe32(ico, offset);
    offset += static_cast<unsigned>(images[i].size());
  }
  for (const QByteArray& image : images) ico.append(image);
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(ico) == ico.size();
}

}  // namespace

// The web page's pictures: PNG files named N.png and N@S.png, and the icon.
int WritePngs(const QDir& out) {
  for (int number : kCatalogue) {
    for (int percent : kPictureScales) {
      QImage image = RenderPicture(number, percent / 100.0).toImage();
      image.setDevicePixelRatio(1.0);
      QString name = BitmapName(number, percent);
      name.replace(QStringLiteral(".bmp"), QStringLiteral(".png"));
      if (image.isNull() || !image.save(out.filePath(name), "PNG")) {
        std::fprintf(stderr, "veltisp-bitmaps: cannot write %s\n", qPrintable(name));
        return 1;
      }
    }
  }
  if (!AppIcon().pixmap(128).save(out.filePath(QStringLiteral("veltisp.png")), "PNG")) {
    std::fprintf(stderr, "veltisp-bitmaps: cannot write the icon\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const bool png = argc == 3 && QByteArray(argv[1]) == "--png";
  if (argc != 2 && !png) {
    std::fprintf(stderr, "usage: veltisp-bitmaps [--png] OUTDIR\n");
    return 2;
  }
  const char* outArg = argv[argc - 1];
  const QDir out(QString::fromLocal8Bit(outArg));
  if (!QDir().mkpath(out.path())) {
    std::fprintf(stderr, "veltisp-bitmaps: cannot make %s\n", outArg);
    return 1;
  }
  if (png) return WritePngs(out);

  QString rc = QStringLiteral("// Made by veltisp-bitmaps from the artwork in res/; not edited by hand.\n");
  rc += QStringLiteral("%1 ICON \"veltisp.ico\"\n").arg(kIconApp);
  for (int number : kCatalogue) {
    for (int percent : kPictureScales) {
      // Drawn from the sources at the scale itself, never resampled from a smaller picture.
      QImage image = RenderPicture(number, percent / 100.0).toImage();
      image.setDevicePixelRatio(1.0);
      image = image.convertToFormat(QImage::Format_RGB888);
      const QString name = BitmapName(number, percent);
      if (image.isNull() || !image.save(out.filePath(name), "BMP")) {
        std::fprintf(stderr, "veltisp-bitmaps: cannot write %s\n", qPrintable(name));
        return 1;
      }
      rc += QStringLiteral("%1 BITMAP \"%2\"\n").arg(ScaledPictureId(number, percent)).arg(name);
    }
  }
  if (!WriteIcon(out.filePath(QStringLiteral("veltisp.ico")))) {
    std::fprintf(stderr, "veltisp-bitmaps: cannot write the icon\n");
    return 1;
  }
  QFile rcFile(out.filePath(QStringLiteral("pictures.rc")));
  const QByteArray rcBytes = rc.toUtf8();
  if (!rcFile.open(QIODevice::WriteOnly) || rcFile.write(rcBytes) != rcBytes.size()) {
    std::fprintf(stderr, "veltisp-bitmaps: cannot write pictures.rc\n");
    return 1;
  }
  return 0;
}
