// The window on a screen smaller than it, or with more than one device pixel per pixel. The screen
// comes from VELTISP_TEST_SCREEN ("WIDTHxHEIGHT@DPI", device pixels and logical dots per inch, 96
// being a scale factor of 1); CMake runs this program once per screen.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/failure_category.h"
#include "app/screen_presenter.h"
#include "app/qt/main_window.h"
#include "app/qt/offscreen_screen.h"
#include "app/veltisp_dlg.h"
#include "base/clock.h"
#include "res/artwork.h"
#include "tests/app/fakes.h"

namespace veltisp::qt {
namespace {

using namespace app;

struct TestScreen {
  int width = 0, height = 0, dpi = 96;
};

TestScreen g_screen;

// Mean absolute difference of two images of one size, over the three colour channels (0 to 255).
double MeanDifference(const QImage& a, const QImage& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
             std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * a.width() * a.height());
}

class SmallScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.Add("fake-pad");
    driver_ = std::make_unique<CVeltISPDlg>(window_.Shell(), backend_, clock_);
    window_.AttachDriver(driver_.get());
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_.Control(kIdcUpdate)->isVisible(); }, 5000));
  }
  void TearDown() override { driver_->Shutdown(); }

  RealClock clock_;
  app::testing::FakeBackend backend_;
  MainWindow window_;
  std::unique_ptr<CVeltISPDlg> driver_;
};

TEST_F(SmallScreen, TheWholeWindowFitsScaledAsOneWithSharpPicturesAndReadableText) {
  QScreen* screen = window_.screen();
  ASSERT_NE(nullptr, screen);
  const qreal dpr = screen->devicePixelRatio();
  EXPECT_DOUBLE_EQ(g_screen.dpi / 96.0, dpr);
  EXPECT_EQ(QSize(g_screen.width, g_screen.height), screen->geometry().size() * dpr);

  // Smaller than full size, the frame included on the screen, never below the floor.
  const double scale = window_.Scale();
  EXPECT_LT(scale, 1.0);
  EXPECT_GE(scale * dpr, MainWindow::kMinDeviceScale - 1e-9);
  EXPECT_TRUE(screen->availableGeometry().contains(window_.frameGeometry()))
      << window_.frameGeometry().x() << "," << window_.frameGeometry().y() << " "
      << window_.frameGeometry().width() << "x" << window_.frameGeometry().height();
  EXPECT_EQ(MainWindow::ClientSize(scale), window_.size());

  // Every control in its place at the same scale, inside the window.
  for (int id : {kIdcStatusPicture, kIdcUpdate, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits,
                 kIdcPercent, kIdcResultMark, kIdcProgress, kIdcStatusText}) {
    const QRect r = MainWindow::ControlRect(id, scale);
    EXPECT_EQ(r, window_.Control(id)->geometry()) << id;
    EXPECT_TRUE(window_.rect().contains(r)) << id;
  }

  // The pictures are drawn for the device pixels they cover, not stretched from full size.
  for (int id : {kIdcStatusPicture, kIdcResultMark, kIdcPercent}) {
    const QPixmap shown = window_.PixmapOf(id);
    const QSizeF wanted = QSizeF(res::PictureSize(window_.PictureOf(id))) * scale * dpr;
    EXPECT_DOUBLE_EQ(dpr, shown.devicePixelRatio()) << id;
    EXPECT_NEAR(wanted.width(), shown.width(), 1.0) << id;
    EXPECT_NEAR(wanted.height(), shown.height(), 1.0) << id;
    // The whole picture, made smaller: close to the full-size picture scaled down, not a part
    // of it cut off.
    const QImage small = shown.toImage().convertToFormat(QImage::Format_RGB32);
    const QImage full =
        res::RenderPicture(window_.PictureOf(id)).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage reference =
        full.scaled(small.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(MeanDifference(small, reference), 20.0) << id;
  }

  // The status line's cell stays at least the floor's share of its 24 px in device pixels.
  const QFontMetricsF metrics(window_.Control(kIdcStatusText)->font());
  EXPECT_GE((metrics.ascent() + metrics.descent()) * dpr, 24 * MainWindow::kMinDeviceScale - 1);

  // Every failure's line fits the status line at this scale, and so do the updating one, the
  // longest of the waiting ones and the lines that wait for a controller after a failure.
  const QWidget* line = window_.Control(kIdcStatusText);
  std::vector<std::string> texts = {std::string(app::kStatusText)};
  for (int i = 0; i <= static_cast<int>(app::FailureCategory::kLinkFailed); ++i) {
    texts.push_back(app::FailedStatusLine(static_cast<app::FailureCategory>(i)));
    texts.push_back(app::UnfinishedStatusLine(static_cast<app::FailureCategory>(i)));
  }
  texts.push_back(app::WaitingStatusLine(20000));
  for (const std::string& text : texts) {
    EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(text)), line->contentsRect().width())
        << text;
  }
}

}  // namespace
}  // namespace veltisp::qt

int main(int argc, char** argv) {
  veltisp::qt::TestScreen& s = veltisp::qt::g_screen;
  // Without a screen named (listing the tests, a run by hand) the small screen of a netbook.
  const char* named = std::getenv("VELTISP_TEST_SCREEN");
  if (!named) named = "1024x600@96";
  if (std::sscanf(named, "%dx%d@%d", &s.width, &s.height, &s.dpi) != 3) {
    std::fprintf(stderr, "VELTISP_TEST_SCREEN is WIDTHxHEIGHT@DPI, not %s\n", named);
    return 2;
  }
  veltisp::qt::UseOffscreenScreen(s.width, s.height, s.dpi);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
