// The window: layout in dialog units, the skin, fitting the screen, the queue that carries control
// changes to the window's thread, the wait cursor and the swallowed input, the dialog keys, what
// assistive technology is told, and the close commands.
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
#include <QShortcut>
#include <QThread>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/session/ui_poster.h"
#include "app/veltisp_dlg.h"
#include "app/window_fit.h"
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
constexpr int kClientUnitsX = 721;
constexpr int kClientUnitsY = 402;

struct Placement {
  int id;
  int x, y, w, h;  // dialog units
};

constexpr Placement kLayout[] = {
    {kIdcStatusPicture, 277, 80, 170, 253},
    {kIdcUnusedPicture, 277, 80, 170, 253},
    {kIdcExit, 335, 336, 50, 22},
    {kIdcUpdate, 335, 336, 51, 22},
    {kIdcDigitHundreds, 497, 353, 7, 10},
    {kIdcDigitTens, 507, 353, 7, 10},
    {kIdcDigitUnits, 517, 353, 7, 10},
    {kIdcPercent, 527, 353, 13, 10},
    {kIdcResultMark, 443, 353, 38, 11},
    {kIdcProgress, 9, 366, 576, 11},
    {kIdcStatusText, 187, 379, 381, 18},
};

bool IsPercentage(int id) {
  return id == kIdcDigitHundreds || id == kIdcDigitTens || id == kIdcDigitUnits ||
         id == kIdcPercent;
}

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

  for (int id : {kIdcStatusPicture, kIdcUnusedPicture, kIdcDigitHundreds, kIdcDigitTens,
                 kIdcDigitUnits, kIdcPercent, kIdcResultMark, kIdcUnusedPicture2,
                 kIdcUnusedPicture3}) {
    auto* picture = new PictureControl(this);
    m_pictureControls[id] = picture;
    m_controls[id] = picture;
  }
  m_exit = new QPushButton(QStringLiteral("Exit"), this);
  m_update = new QPushButton(QStringLiteral("Update"), this);
  for (QPushButton* b : {m_exit, m_update}) b->setStyleSheet(ButtonStyle(1.0));
  m_controls[kIdcExit] = m_exit;
  m_controls[kIdcUpdate] = m_update;

  m_progress = new QProgressBar(this);
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_progress->setTextVisible(false);
  m_progress->setStyleSheet(QString::fromLatin1(kProgressStyle));
  m_progress->setAccessibleName(QStringLiteral("Update progress"));
  m_controls[kIdcProgress] = m_progress;

  m_status = new QLabel(this);
  m_status->setFont(StatusFont(1.0));
  m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_status->setAutoFillBackground(false);  // the background picture shows through
  QPalette palette = m_status->palette();
  palette.setColor(QPalette::WindowText, QColor(255, 128, 0));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 128, 0));
  m_status->setPalette(palette);
  m_controls[kIdcStatusText] = m_status;

  auto* version = new QLabel(QStringLiteral(" F/W Ver: Unknow"), this);
  m_controls[kIdcFirmwareVersion] = version;

  for (auto& [id, widget] : m_controls) widget->setGeometry(ControlRect(id));

  // The layout's initial states; the driver takes over from the first showing.
  SetPictureOf(kIdcStatusPicture, kBmpDarkController);
  SetPictureOf(kIdcUnusedPicture, kBmpWaiting);
  SetPictureOf(kIdcDigitHundreds, kBmpDigit0);
  SetPictureOf(kIdcDigitTens, kBmpDigit0);
  SetPictureOf(kIdcDigitUnits, kBmpDigit0);
  SetPictureOf(kIdcPercent, kBmpPercent);
  SetPictureOf(kIdcResultMark, kBmpPass);
  m_update->hide();
  m_progress->hide();
  for (int id : {kIdcUnusedPicture, kIdcUnusedPicture2, kIdcUnusedPicture3, kIdcFirmwareVersion})
    m_controls[id]->hide();

  connect(m_update, &QPushButton::clicked, this, [this] {
    if (m_driver) m_driver->OnUpdate();
  });
  connect(m_exit, &QPushButton::clicked, this, [this] {
    if (m_driver) m_driver->OnExit();
    done(QDialog::Rejected);
  });

  // Ctrl+M belongs to the window and does nothing. It is a window shortcut, not a grab of the
  // whole desktop: other programs keep their own Ctrl+M.
  auto* ctrlM = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), this);
  ctrlM->setContext(Qt::WindowShortcut);
  connect(ctrlM, &QShortcut::activated, this, [] {});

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

void MainWindow::SetCloseConfirmation(std::function<bool()> ask) { m_confirmClose = std::move(ask); }

QSize MainWindow::ClientSize(double scale) {
  return {Px(kClientUnitsX, kUnitX * scale), Px(kClientUnitsY, kUnitY * scale)};
}

QRect MainWindow::ControlRect(int id, double scale) {
  const double x = kUnitX * scale, y = kUnitY * scale;
  for (const Placement& p : kLayout)
    if (p.id == id) return {Px(p.x, x), Px(p.y, y), Px(p.w, x), Px(p.h, y)};
  return {};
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
  for (QPushButton* b : {m_exit, m_update}) b->setStyleSheet(ButtonStyle(scale));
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
    ApplyCursor();
    FollowCloseQuestion();
  }
}

void MainWindow::Show(int id, bool visible) {
  Post([this, id, visible] {
    QWidget* w = Control(id);
    if (!w) return;
    w->setVisible(visible);
    if (w == m_update) FocusUpdate();
    if (IsPercentage(id)) DescribePercentage();
  });
}

void MainWindow::Enable(int id, bool enabled) {
  Post([this, id, enabled] {
    QWidget* w = Control(id);
    if (!w) return;
    w->setEnabled(enabled);
    if (w == m_update) FocusUpdate();
  });
}

void MainWindow::FocusUpdate() {
  // Update is the one thing to do whenever it can be pressed: it takes the keyboard focus, so
  // Space and Enter press it, whether or not the window was active when it appeared.
  if (!m_update->isHidden() && m_update->isEnabled()) m_update->setFocus(Qt::OtherFocusReason);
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

// The percentage is several pictures; the percent sign carries the whole figure for assistive
// technology, from the digits that are shown.
void MainWindow::DescribePercentage() {
  std::vector<int> shown;
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits}) {
    PictureControl* digit = m_pictureControls[id];
    if (!digit->isHidden()) shown.push_back(digit->Number());
  }
  m_pictureControls[kIdcPercent]->setAccessibleName(
      QString::fromStdString(res::PercentageText(shown)));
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
  Post([this] { ApplyCursor(); });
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

void MainWindow::ApplyCursor() {
  const bool wait = CommandPending();
  if (wait == m_waitCursor) return;
  m_waitCursor = wait;
  // Children set no cursor of their own, so the window's cursor covers the buttons too.
  if (wait)
    setCursor(Qt::WaitCursor);
  else
    unsetCursor();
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
      if (CommandPending() && OwnsWidget(watched)) return true;
      break;
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
      const int key = static_cast<QKeyEvent*>(e)->key();
      const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
      if (!(enter || key == Qt::Key_Escape) || !OwnsWidget(watched)) break;
      if (CommandPending()) return true;
      if (enter && e->type() == QEvent::KeyPress) {
        // Enter never ends the window: it presses Update when Update is there, else nothing.
        if (m_update->isVisible() && m_update->isEnabled()) m_update->click();
        return true;
      }
      break;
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
  // The title bar's close, the system menu and Alt+F4. Closing stops a running update, so ask
  // first; a held failure or an idle window closes at once.
  if (m_driver && m_driver->IsUpdateRunning() && !AskBeforeClosing()) {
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

void MainWindow::keyPressEvent(QKeyEvent* e) {
  // The event filter has already dealt with Enter, and with Esc while a command is pending.
  if (e->key() == Qt::Key_Escape) {
    // Like a dialog's cancel: the window ends without the disconnect of the close command.
    done(QDialog::Rejected);
    return;
  }
  QDialog::keyPressEvent(e);
}

bool MainWindow::AskBeforeClosing() {
  if (m_confirmClose) return m_confirmClose();
  QMessageBox box(QMessageBox::Warning, windowTitle(),
                  QStringLiteral("The firmware update is still running. Closing now stops it and "
                                 "may leave the controller without working firmware.\n\nClose "
                                 "anyway?"),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  m_closeQuestion = &box;
  const int answer = box.exec();
  m_closeQuestion = nullptr;
  return answer == QMessageBox::Yes;
}

void MainWindow::FollowCloseQuestion() {
  // The question is about stopping the update: once the update has ended it no longer stands, and
  // the window stays to show how it ended. Closing again then closes at once.
  if (m_closeQuestion && !(m_driver && m_driver->IsUpdateRunning()))
    m_closeQuestion->done(QMessageBox::No);
}

}  // namespace veltisp::qt
