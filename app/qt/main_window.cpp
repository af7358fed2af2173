// The window: its widgets made from the window model's layout, the skin, fitting the screen, the
// queue that carries control changes to the window's thread, and the toolkit's side of what the
// window model decides (the wait cursor, the swallowed input, the keys, the close question).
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
#include "app/session/ui_poster.h"
#include "app/veltisp_dlg.h"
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
    // The words in the picture are its name for assistive technology.
    setAccessibleName(QString::fromStdString(res::PictureText(number)));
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
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Light);
  font.setPixelSize(100);
  QFontMetricsF metrics(font);
  const double cell = metrics.ascent() + metrics.descent();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(24.0 * scale * 100.0 / cell))));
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

MainWindow::MainWindow(QWidget* parent) : QDialog(parent), m_queue(std::make_shared<WindowTaskQueue>(
          [this] { QCoreApplication::postEvent(this, new QEvent(kDrainEvent)); })) {
  // A fixed dialog with a caption, a system menu, minimise and close; no maximise, no sizing.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientSize());
  setWindowTitle(ToQString(kWindowTitle));
  setWindowIcon(res::AppIcon());
  m_dpr = devicePixelRatioF();
  m_background = Picture(kBmpBackground);

  // The controls as the window model lays them out, made in its order.
  for (const ControlPlacement& placement : kLayout) {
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
        widget = button;
        break;
      }
      case ControlKind::kProgress: {
        auto* progress = new QProgressBar(this);
        progress->setRange(kProgressLow, kProgressHigh);
        progress->setValue(kProgressLow);
        progress->setTextVisible(false);
        progress->setStyleSheet(QString::fromLatin1(kProgressStyle));
        progress->setAccessibleName(words);
        widget = progress;
        break;
      }
      case ControlKind::kText:
        widget = new QLabel(words, this);
        break;
    }
    widget->setGeometry(ControlRect(placement.id));
    if (!placement.shown) widget->hide();
    m_controls[placement.id] = widget;
  }
  m_exit = qobject_cast<QPushButton*>(Control(kIdcExit));
  m_update = qobject_cast<QPushButton*>(Control(kIdcUpdate));
  m_progress = qobject_cast<QProgressBar*>(Control(kIdcProgress));
  m_status = qobject_cast<QLabel*>(Control(kIdcStatusText));

  m_status->setFont(StatusFont(1.0));
  m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_status->setAutoFillBackground(false);  // the background picture shows through
  QPalette palette = m_status->palette();
  palette.setColor(QPalette::WindowText, QColor(255, 128, 0));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 128, 0));
  m_status->setPalette(palette);

  for (const InitialPicture& initial : kInitialPictures) SetPictureOf(initial.id, initial.picture);

  connect(m_update, &QPushButton::clicked, this, [this] {
    if (m_driver) m_driver->OnUpdate();
  });
  connect(m_exit, &QPushButton::clicked, this, [this] {
    if (m_driver) m_driver->OnExit();
    done(QDialog::Rejected);
  });

  // Clicks and the dialog keys are looked at before any control sees them.
  qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
  m_queue->Detach();
  if (qApp) qApp->removeEventFilter(this);
}

void MainWindow::AttachDriver(CVeltISPDlg* driver) {
  m_driver = driver;
  if (m_driver) m_driver->SetUiPoster(Poster());
}

std::function<void(std::function<void()>)> MainWindow::Poster() const {
  return WindowTaskQueue::PosterOf(m_queue);
}

void MainWindow::AttachSimulator(SimulatedController* controller) {
  m_simulated = controller;
  if (!m_simulated) return;
  // The timer belongs to the window: it does not fire once the window is gone. A controller that
  // cannot be plugged in says why in the trace; the window keeps waiting for one either way.
  QTimer::singleShot(kSimulatedPlugDelayMs, this, [this] { (void)m_simulated->Plug(); });
}

void MainWindow::SetCloseConfirmation(std::function<bool()> ask) { m_confirmClose = std::move(ask); }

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

// ---- queued control changes ----

void MainWindow::Post(std::function<void()> change) { m_queue->Post(std::move(change)); }

void MainWindow::RunQueued() {
  while (std::function<void()> task = m_queue->Next()) {
    task();
    // The pending flag may have changed with the task (connect, disconnect, command end).
    FollowDriver();
  }
}

void MainWindow::Show(int id, bool visible) {
  Post([this, id, visible] {
    QWidget* w = Control(id);
    if (!w) return;
    w->setVisible(visible);
    if (RefocusesUpdate(id)) FocusUpdate();
    if (IsPercentage(id)) DescribePercentage();
  });
}

void MainWindow::Enable(int id, bool enabled) {
  Post([this, id, enabled] {
    QWidget* w = Control(id);
    if (!w) return;
    w->setEnabled(enabled);
    if (RefocusesUpdate(id)) FocusUpdate();
  });
}

void MainWindow::FocusUpdate() {
  // Update is the one thing to do whenever it can be pressed: it takes the keyboard focus, so
  // Space and Enter press it, whether or not the window was active when it appeared.
  if (!m_update->isHidden() && m_update->isEnabled()) {
    m_update->setFocus(Qt::OtherFocusReason);
    return;
  }
  const QWidget* focused = focusWidget();
  const bool focusGone = !focused || focused->isHidden() || !focused->isEnabled();
  if (focusGone && !m_exit->isHidden() && m_exit->isEnabled()) m_exit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::SetText(int id, std::string_view text) {
  Post([this, id, text = ToQString(text)] {
    QWidget* w = Control(id);
    if (auto* label = qobject_cast<QLabel*>(w)) label->setText(text);
    if (auto* button = qobject_cast<QPushButton*>(w)) button->setText(text);
  });
}

void MainWindow::SetDescription(int id, std::string_view text) {
  Post([this, id, text = ToQString(text)] {
    if (QWidget* w = Control(id)) {
      w->setToolTip(text);
      w->setAccessibleDescription(text);
    }
  });
}

void MainWindow::SetPicture(int id, int bitmap) {
  Post([this, id, bitmap] { SetPictureOf(id, bitmap); });
}

void MainWindow::SetPictureOf(int id, int number) {
  auto it = m_pictureControls.find(id);
  if (it == m_pictureControls.end()) return;
  it->second->SetPicture(number, Picture(number));
  if (IsPercentage(id)) DescribePercentage();
}

void MainWindow::DescribePercentage() {
  const std::string name = PercentageName([this](int id) -> std::optional<int> {
    PictureControl* digit = m_pictureControls[id];
    if (digit->isHidden()) return std::nullopt;
    return digit->Number();
  });
  m_pictureControls[kIdcPercent]->setAccessibleName(QString::fromStdString(name));
}

void MainWindow::SetProgressRange(int id, int low, int high) {
  Post([this, id, low, high] {
    if (id == kIdcProgress) m_progress->setRange(low, high);
  });
}

void MainWindow::SetProgress(int id, int position) {
  Post([this, id, position] {
    if (id == kIdcProgress) m_progress->setValue(position);
  });
}

void MainWindow::SetTitle(std::string_view title) {
  Post([this, title = ToQString(title)] { setWindowTitle(title); });
}

void MainWindow::BringToFront() {
  Post([this] {
    raise();
    activateWindow();
  });
}

void MainWindow::Beep() {
  Post([] { QApplication::beep(); });
}

void MainWindow::RefreshCursor() {
  Post([this] { FollowDriver(); });
}

void MainWindow::MessageBox(std::string_view text, std::string_view caption) {
  auto show = [this, text = ToQString(text), caption = ToQString(caption)] {
    if (m_showMessage) {
      m_showMessage(text, caption);
      return;
    }
    QMessageBox::warning(this, caption, text, QMessageBox::Ok);
  };
  if (QThread::currentThread() != thread()) {
    Post(std::move(show));
    return;
  }
  // On the window's thread the caller waits for the answer, as with a modal box: the project-file
  // message comes before the first search for the controller. The changes made before it reach
  // the window first, so the box stands over the window as it is by then.
  RunQueued();
  show();
}

void MainWindow::SetMessageBoxHandler(std::function<void(const QString&, const QString&)> show) {
  m_showMessage = std::move(show);
}

// ---- the pending command: wait cursor and swallowed input ----

bool MainWindow::CommandPending() const { return m_driver && m_driver->IsCommandPending(); }

bool MainWindow::UpdateRunning() const { return m_driver && m_driver->IsUpdateRunning(); }

void MainWindow::FollowDriver() {
  const WindowModel::AfterChange after = m_model.Follow(CommandPending(), UpdateRunning());
  if (after.cursorChanged) {
    // Children set no cursor of their own, so the window's cursor covers the buttons too.
    if (m_model.WaitCursor())
      setCursor(Qt::WaitCursor);
    else
      unsetCursor();
  }
  if (after.withdrawQuestion && m_closeQuestion) m_closeQuestion->done(QMessageBox::No);
}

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
      if (SwallowsClicks(CommandPending()) && OwnsWidget(watched)) return true;
      break;
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
      if (!OwnsWidget(watched)) break;
      const KeyAction action = ActOnKey(
          KeyOf(*static_cast<QKeyEvent*>(e)),
          {CommandPending(), m_update->isVisible() && m_update->isEnabled(), m_simulated != nullptr,
           m_status->isVisible() && !m_status->toolTip().isEmpty()});
      if (action == KeyAction::kPassOn) break;
      // The key is the window's: no shortcut takes it, and it acts once, on the press.
      if (e->type() == QEvent::ShortcutOverride) return true;
      return Carry(action, {[this] { m_update->click(); },
                            // Like a dialog's cancel: no disconnect of the close command.
                            [this] { done(QDialog::Rejected); },
                            [this] { m_simulated->Unplug(); }, [this] { (void)m_simulated->Plug(); },
                            [this] { MessageBox(m_status->toolTip().toStdString(), kReasonCaption); }});
    }
    default:
      break;
  }
  return QDialog::eventFilter(watched, e);
}

// ---- window events ----

bool MainWindow::event(QEvent* e) {
  if (e->type() == kDrainEvent) {
    m_queue->Woken();
    RunQueued();
    return true;
  }
  return QDialog::event(e);
}

void MainWindow::paintEvent(QPaintEvent*) {
  // The background is stretched to the client width and 10 px (at full size) more than the client
  // height, so its lowest strip falls outside the window.
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawPixmap(QRect(0, 0, width(), height() + Px(10, m_scale)), m_background);
}

void MainWindow::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (m_shown) return;
  m_shown = true;
  if (QWindow* w = windowHandle())
    connect(w, &QWindow::screenChanged, this, [this] { FitToScreen(); });
  if (m_driver) {
    m_driver->OnInitDialog(width(), height());
    // The rest of the first showing runs once the window is up, so that a message box it opens
    // stands over the window rather than before it.
    Post([this] {
      if (m_driver) m_driver->OnShowWindow();
    });
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // The title bar's close, the system menu and Alt+F4.
  const WindowModel::Close close = m_model.OnCloseCommand(UpdateRunning());
  if (close == WindowModel::Close::kIgnore ||
      (close == WindowModel::Close::kAsk && !m_model.Answered(AskBeforeClosing()))) {
    e->ignore();
    return;
  }
  if (m_driver) {
    m_driver->OnSysClose();
    m_driver->OnClose();
  }
  e->accept();
  done(QDialog::Rejected);
}

bool MainWindow::AskBeforeClosing() {
  if (m_confirmClose) return m_confirmClose();
  QMessageBox box(QMessageBox::Warning, windowTitle(), ToQString(kCloseQuestion),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  m_closeQuestion = &box;
  const int answer = box.exec();
  m_closeQuestion = nullptr;
  return answer == QMessageBox::Yes;
}

}  // namespace veltisp::qt
