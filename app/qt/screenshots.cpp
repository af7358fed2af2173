// veltisp-shots: renders the window in each of its states, and every picture of the catalogue,
// to PNG files, without a controller and without a display (run it with
// QT_QPA_PLATFORM=offscreen). It drives the window through the same control calls the update
// driver makes, so what it saves is what a user sees in that state.
//
//   veltisp-shots OUTDIR
#include <QApplication>
#include <QDir>
#include <QPainter>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "app/qt/main_window.h"
#include "res/artwork.h"

using namespace veltisp::app;
using veltisp::qt::MainWindow;

namespace {

void Settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void ShowPercent(MainWindow& w, int percent) {
  const int digits[3] = {percent / 100, percent / 10 % 10, percent % 10};
  const int ids[3] = {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits};
  for (int i = 0; i < 3; ++i) {
    const bool needed = percent >= (i == 0 ? 100 : i == 1 ? 10 : 0);
    w.SetPicture(ids[i], kBmpDigit0 + digits[i]);
    w.Show(ids[i], needed);
  }
  w.Show(kIdcPercent, true);
  w.SetProgress(kIdcProgress, percent);
}

void Waiting(MainWindow& w) {
  w.SetPicture(kIdcStatusPicture, kBmpWaiting);
  w.SetText(kIdcStatusText, kStatusText);
  for (int id : {kIdcStatusText, kIdcResultMark, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits,
                 kIdcPercent, kIdcUpdate, kIdcProgress})
    w.Show(id, false);
  w.Show(kIdcExit, true);
}

void Connected(MainWindow& w) {
  Waiting(w);
  w.Show(kIdcUpdate, true);
  w.Show(kIdcExit, false);
  w.Enable(kIdcUpdate, true);
  w.Show(kIdcProgress, true);
  w.Enable(kIdcProgress, true);
  w.SetProgress(kIdcProgress, 0);
  w.SetPicture(kIdcStatusPicture, kBmpConnected);
}

void Updating(MainWindow& w) {
  Connected(w);
  w.Show(kIdcStatusText, true);
  w.Enable(kIdcStatusText, true);
  ShowPercent(w, 42);
}

void Succeeded(MainWindow& w) {
  Updating(w);
  ShowPercent(w, 100);
  w.SetPicture(kIdcStatusPicture, kBmpSucceeded);
  w.Show(kIdcStatusText, false);
  w.Show(kIdcUpdate, false);
  w.SetPicture(kIdcResultMark, kBmpPass);
  w.Show(kIdcResultMark, true);
}

void Failed(MainWindow& w) {
  Updating(w);
  ShowPercent(w, 37);
  w.SetProgress(kIdcProgress, 0);
  w.SetPicture(kIdcStatusPicture, kBmpUnplug);
  w.SetPicture(kIdcResultMark, kBmpFail);
  w.Show(kIdcResultMark, true);
}

// Every picture side by side on a neutral sheet: the scenes at their size, the marks enlarged.
QImage ContactSheet() {
  QImage sheet(1340, 560, QImage::Format_RGB32);
  sheet.fill(QColor(0x80, 0x80, 0x80));
  QPainter p(&sheet);
  int x = 10;
  for (int n : {kBmpDarkController, kBmpWaiting, kBmpConnected, kBmpUnplug, kBmpSucceeded}) {
    p.drawPixmap(x, 10, veltisp::res::RenderPicture(n));
    x += 265;
  }
  std::vector<int> marks;
  for (int d = 0; d < 10; ++d) marks.push_back(kBmpDigit0 + d);
  for (int n : {int(kBmpPercent), int(kBmpPass), int(kBmpFail)}) marks.push_back(n);
  x = 10;
  for (int n : marks) {
    const QSize size = veltisp::res::PictureSize(n) * 4;
    if (x + size.width() > sheet.width()) break;
    p.drawPixmap(QRect(QPoint(x, 440), size), veltisp::res::RenderPicture(n, 4.0));
    x += size.width() + 6;
  }
  return sheet;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltisp-shots OUTDIR\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());

  const std::vector<std::pair<const char*, std::function<void(MainWindow&)>>> states = {
      {"initial", [](MainWindow&) {}}, {"waiting", Waiting}, {"connected", Connected},
      {"updating", Updating},          {"succeeded", Succeeded}, {"failed", Failed}};
  bool ok = true;
  for (const auto& [name, apply] : states) {
    MainWindow w;
    w.show();
    apply(w);
    Settle();
    ok &= w.grab().save(out.filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
  }
  ok &= ContactSheet().save(out.filePath(QStringLiteral("pictures.png")));
  ok &= veltisp::res::AppIcon().pixmap(128).save(out.filePath(QStringLiteral("icon.png")));
  return ok ? 0 : 1;
}
