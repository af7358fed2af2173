// The Qt face: its widgets made as the shell lays them out, the skin, fitting the screen, and the
// shell's primitives carried out with Qt.
#include "app/qt/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/session/devices.h"
#include "app/window_fit.h"
#include "app/window_model.h"
#include "res/artwork.h"
#include "res/picture_text.h"

namespace veltisp::qt {

using namespace app;

// Wakes the window to run the queued changes (app::WindowTaskQueue).
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// A picture control: shows its picture at the picture's own size from the top-left corner,
// clipped to the control's rectangle, never stretched or centred.
class PictureControl final : public QWidget {
 public:
  explicit PictureControl(QWidget* parent) : QWidget(parent) {}
  void SetPicture(int number, const QPixmap& pixmap) {
    m_number = number;
    m_pixmap = pixmap;
    update();
  }
  const QPixmap& Pixmap() const { return m_pixmap; }
  int Number() const { return m_number; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (m_pixmap.isNull()) return;
    QPainter p(this);
    p.drawPixmap(0, 0, m_pixmap);
  }

 private:
  int m_number = 0;
  QPixmap m_pixmap;
};

namespace {

// The layout is kept in dialog units (app/window_fit.h says how many pixels one is).
constexpr double kUnitX = kDialogUnitX;
constexpr double kUnitY = kDialogUnitY;

int Px(double units, double scale) { return static_cast<int>(std::lround(units * scale)); }

// Room the window manager's frame takes, for as long as the real frame is not known: a title bar
// and thin borders.
constexpr QMargins kFrameAllowance(8, 40, 8, 8);

// Picture `number` as the window shows it at `scale`, drawn from its source for a screen with
// `dpr` device pixels per pixel, so that it stays sharp at any size.
QPixmap RenderScaled(int number, double scale, qreal dpr) {
  QPixmap pixmap = res::RenderPicture(number, scale * dpr);
  pixmap.setDevicePixelRatio(dpr);
  return pixmap;
}

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

WindowKey KeyOf(const QKeyEvent& e) {
  switch (e.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return WindowKey::kEnter;
    case Qt::Key_Escape:
      return WindowKey::kEscape;
    case Qt::Key_F1:
      return WindowKey::kF1;
    case Qt::Key_F5:
      return WindowKey::kF5;
    case Qt::Key_F6:
      return WindowKey::kF6;
    case Qt::Key_M:
      return e.modifiers() & Qt::ControlModifier ? WindowKey::kCtrlM : WindowKey::kOther;
    default:
      return WindowKey::kOther;
  }
}

// The status line's font: "Arial" (or the closest sans-serif installed), light, sized so that
// its cell (ascent plus descent) is 24 px at full size, the way the layout's font height is meant.
QFont StatusFont(double scale) {
  QFont font(ToQString(kStatusFontFace));
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(static_cast<QFont::Weight>(kStatusFontWeight));
  font.setPixelSize(100);
  QFontMetricsF metrics(font);
  const double cell = metrics.ascent() + metrics.descent();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(kStatusFontCellPx * scale * 100.0 / cell))));
  return font;
}

QString ButtonStyle(double scale) {
  return QStringLiteral(
             "QPushButton {"
             "  color: #e9ebef; background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
             "    stop:0 #3d424a, stop:1 #272a30);"
             "  border: 1px solid #5a606a; border-radius: 4px; padding: 0 %1px;"
             "  font-family: 'DejaVu Sans'; font-size: %2px; }"
             "QPushButton:hover { border-color: #ff8000; }"
             "QPushButton:focus { border-color: #ff9a33; }"
             "QPushButton:pressed { background: #1f2227; }"
             "QPushButton:disabled { color: #7d828b; border-color: #3a3e46; }")
      .arg(std::max(1, Px(6, scale)))
      .arg(std::max(1, Px(13, scale)));
}

const char* const kProgressStyle =
    "QProgressBar { border: 1px solid #4a4f58; background: #0e0f11; border-radius: 0; }"
    "QProgressBar:disabled { border-color: #33363c; }"
    "QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    "  stop:0 #ffa640, stop:0.5 #ff8000, stop:1 #d96400); }";

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QDialog(parent) {
  // A fixed dialog with a caption, a system menu, minimise and close; no maximise, no sizing.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientSize());
  setWindowTitle(ToQString(kWindowTitle));
  setWindowIcon(res::AppIcon());
  m_dpr = devicePixelRatioF();
  m_background = Picture(kBmpBackground);
  // The shell makes the controls, through MakeControl, in its layout's order.
  m_shell = std::make_unique<WindowShell>(*this);
  // Clicks and the dialog keys are looked at before any control sees them.
  qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
  m_shell.reset();
  if (qApp) qApp->removeEventFilter(this);
}

void MainWindow::AttachSimulator(SimulatedController* controller) {
  if (!controller) return;
  m_shell->AttachSimulator([controller] { (void)controller->Plug(); }, [controller] { controller->Unplug(); });
}

QSize MainWindow::ClientSize(double scale) {
  return {Px(kClientUnitsX, kUnitX * scale), Px(kClientUnitsY, kUnitY * scale)};
}

QRect MainWindow::ControlRect(int id, double scale) {
  const double x = kUnitX * scale, y = kUnitY * scale;
  const ControlPlacement* p = FindPlacement(id);
  if (!p) return {};
  return {Px(p->x, x), Px(p->y, y), Px(p->w, x), Px(p->h, y)};
}

double MainWindow::FitScale(QSize available, qreal dpr, QMargins frame) {
  const QSize client = ClientSize();
  return app::FitScale(client.width(), client.height(),
                       available.width() - frame.left() - frame.right(),
                       available.height() - frame.top() - frame.bottom(), dpr);
}

void MainWindow::setVisible(bool visible) {
  // Before the dialog places itself on the screen, so that it is centred at the size it will have.
  if (visible && !isVisible()) FitToScreen();
  QDialog::setVisible(visible);
}

void MainWindow::FitToScreen() {
  QScreen* s = screen();
  if (!s) return;
  QMargins frame;
  if (QWindow* w = windowHandle()) frame = w->frameMargins();
  if (frame.isNull()) frame = kFrameAllowance;
  const qreal dpr = s->devicePixelRatio();
  ApplyScale(FitScale(s->availableGeometry().size(), dpr, frame), dpr);
}

void MainWindow::ApplyScale(double scale, qreal dpr) {
  if (scale == m_scale && dpr == m_dpr) return;
  m_scale = scale;
  m_dpr = dpr;
  // Everything scales together, so the window keeps its proportions at any size.
  setFixedSize(ClientSize(scale));
  for (auto& [id, widget] : m_controls) widget->setGeometry(ControlRect(id, scale));
  m_status->setFont(StatusFont(scale));
  for (QPushButton* b : m_buttons) b->setStyleSheet(ButtonStyle(scale));
  m_pictures.clear();
  m_background = Picture(kBmpBackground);
  for (auto& [id, control] : m_pictureControls)
    if (control->Number() != 0) control->SetPicture(control->Number(), Picture(control->Number()));
  update();
}

QWidget* MainWindow::Control(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

int MainWindow::PictureOf(int id) const {
  auto it = m_pictureControls.find(id);
  return it == m_pictureControls.end() ? 0 : it->second->Number();
}

QPixmap MainWindow::PixmapOf(int id) const {
  auto it = m_pictureControls.find(id);
  return it == m_pictureControls.end() ? QPixmap() : it->second->Pixmap();
}

const QPixmap& MainWindow::Picture(int number) {
  auto it = m_pictures.find(number);
  if (it == m_pictures.end())
    it = m_pictures.emplace(number, RenderScaled(number, m_scale, m_dpr)).first;
  return it->second;
}

// ---- the shell's primitives ----

void MainWindow::MakeControl(const ControlPlacement& placement) {
  const QString words = ToQString(placement.words);
  QWidget* widget = nullptr;
  switch (placement.kind) {
    case ControlKind::kPicture: {
      auto* picture = new PictureControl(this);
      m_pictureControls[placement.id] = picture;
      widget = picture;
      break;
    }
    case ControlKind::kButton: {
      auto* button = new QPushButton(words, this);
      button->setStyleSheet(ButtonStyle(1.0));
      m_buttons.push_back(button);
      connect(button, &QPushButton::clicked, this, [this, id = placement.id] { m_shell->Click(id); });
      widget = button;
      break;
    }
    case ControlKind::kProgress: {
      m_progress = new QProgressBar(this);
      m_progress->setRange(kProgressLow, kProgressHigh);
      m_progress->setValue(kProgressLow);
      m_progress->setTextVisible(false);
      m_progress->setStyleSheet(QString::fromLatin1(kProgressStyle));
      m_progress->setAccessibleName(words);
      widget = m_progress;
      break;
    }
    case ControlKind::kText: {
      auto* label = new QLabel(words, this);
      if (placement.id == kIdcStatusText) {
        m_status = label;
        label->setFont(StatusFont(1.0));
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setAutoFillBackground(false);  // the background picture shows through
        QPalette palette = label->palette();
        const QColor orange(kStatusColour.r, kStatusColour.g, kStatusColour.b);
        palette.setColor(QPalette::WindowText, orange);
        palette.setColor(QPalette::Disabled, QPalette::WindowText, orange);
        label->setPalette(palette);
      }
      widget = label;
      break;
    }
  }
  widget->setGeometry(ControlRect(placement.id));
  if (!placement.shown) widget->hide();
  m_controls[placement.id] = widget;
}

void MainWindow::ShowControl(int id, bool visible) {
  if (QWidget* w = Control(id)) w->setVisible(visible);
}

void MainWindow::EnableControl(int id, bool enabled) {
  if (QWidget* w = Control(id)) w->setEnabled(enabled);
}

void MainWindow::SetControlText(int id, const std::string& text) {
  QWidget* w = Control(id);
  if (auto* label = qobject_cast<QLabel*>(w)) label->setText(ToQString(text));
  if (auto* button = qobject_cast<QPushButton*>(w)) button->setText(ToQString(text));
}

void MainWindow::SetControlDescription(int id, const std::string& text) {
  if (QWidget* w = Control(id)) {
    w->setToolTip(ToQString(text));
    w->setAccessibleDescription(ToQString(text));
  }
}

void MainWindow::SetControlName(int id, const std::string& name) {
  if (QWidget* w = Control(id)) w->setAccessibleName(ToQString(name));
}

void MainWindow::SetControlPicture(int id, int number) {
  auto it = m_pictureControls.find(id);
  if (it != m_pictureControls.end()) it->second->SetPicture(number, Picture(number));
}

void MainWindow::SetProgressRange(int low, int high) { m_progress->setRange(low, high); }

void MainWindow::SetProgressValue(int position) { m_progress->setValue(position); }

void MainWindow::Focus(int id) {
  if (QWidget* w = Control(id)) w->setFocus(Qt::OtherFocusReason);
}

int MainWindow::FocusedControl() const {
  const QWidget* focused = focusWidget();
  for (const auto& [id, widget] : m_controls)
    if (widget == focused) return id;
  return 0;
}

void MainWindow::SetWindowTitle(const std::string& title) { setWindowTitle(ToQString(title)); }

void MainWindow::Raise() {
  raise();
  activateWindow();
}

void MainWindow::Beep() { QApplication::beep(); }

void MainWindow::SetWaitCursor(bool on) {
  // Children set no cursor of their own, so the window's cursor covers the buttons too.
  if (on)
    setCursor(Qt::WaitCursor);
  else
    unsetCursor();
}

void MainWindow::ShowMessage(const std::string& text, const std::string& caption) {
  if (m_showMessage) {
    m_showMessage(ToQString(text), ToQString(caption));
    return;
  }
  QMessageBox::warning(this, ToQString(caption), ToQString(text), QMessageBox::Ok);
}

void MainWindow::Ask(const std::string& question, std::function<void(bool)> answered) {
  if (m_confirmClose) {
    answered(m_confirmClose());
    return;
  }
  QMessageBox box(QMessageBox::Warning, windowTitle(), ToQString(question),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  m_closeQuestion = &box;
  const int answer = box.exec();
  m_closeQuestion = nullptr;
  answered(answer == QMessageBox::Yes);
}

void MainWindow::WithdrawQuestion() {
  if (m_closeQuestion) m_closeQuestion->done(QMessageBox::No);
}

void MainWindow::End() {
  // A box open over the window runs a loop of its own, which would hold the program until someone
  // answers it: it goes first.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QDialog*>(widget);
    if (box && box != this && box->parentWidget() == this && box->isVisible()) box->reject();
  }
  done(QDialog::Rejected);
}

void MainWindow::Wake() { QCoreApplication::postEvent(this, new QEvent(kDrainEvent)); }

void MainWindow::After(int ms, std::function<void()> task) {
  // The timer belongs to the window: it does not fire once the window is gone.
  QTimer::singleShot(ms, this, std::move(task));
}

// ---- the person's inputs ----

bool MainWindow::OwnsWidget(QObject* object) const {
  auto* widget = qobject_cast<QWidget*>(object);
  // isAncestorOf stops at window borders, so a message box of ours stays usable.
  return widget && (widget == this || isAncestorOf(widget));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      if (m_shell->SwallowsClick() && OwnsWidget(watched)) return true;
      break;
    case QEvent::ShortcutOverride:
      // The key is the window's: no shortcut takes it, and it acts once, on the press.
      if (OwnsWidget(watched) && m_shell->TakesKey(KeyOf(*static_cast<QKeyEvent*>(e)))) return true;
      break;
    case QEvent::KeyPress:
      if (OwnsWidget(watched) && m_shell->Key(KeyOf(*static_cast<QKeyEvent*>(e)))) return true;
      break;
    default:
      break;
  }
  return QDialog::eventFilter(watched, e);
}

bool MainWindow::event(QEvent* e) {
  if (e->type() == kDrainEvent) {
    m_shell->Drain();
    return true;
  }
  return QDialog::event(e);
}

void MainWindow::paintEvent(QPaintEvent*) {
  // The background overhangs the window at the bottom (kBackgroundOverhangPx).
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawPixmap(QRect(0, 0, width(), height() + Px(kBackgroundOverhangPx, m_scale)), m_background);
}

void MainWindow::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (m_shown) return;
  m_shown = true;
  if (QWindow* w = windowHandle())
    connect(w, &QWindow::screenChanged, this, [this] { FitToScreen(); });
  m_shell->Shown(width(), height());
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // The title bar's close, the system menu and Alt+F4.
  if (m_shell->CloseCommand())
    e->accept();
  else
    e->ignore();
}

}  // namespace veltisp::qt
