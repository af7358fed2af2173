// The Qt face of the window: paints the skin, makes the widgets, fits the screen, and carries out
// the window shell's primitives (app/shell/window_shell.h) with Qt.
//
// What the window does (the states, the keys, the focus, the close question, the wait cursor,
// the first showing) is the shell's and the driver's: this class draws what it is told and hands
// the person's inputs to the shell. The driver draws on Shell(), from any thread; the shell queues
// each change and applies it here, on the window's thread, when the wake this face posts arrives.
#pragma once

#include <QDialog>
#include <QMargins>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "app/controls.h"
#include "app/shell/window_shell.h"
#include "app/window_fit.h"
#include "app/window_model.h"

class QEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace veltisp::app {
class CVeltISPDlg;
class SimulatedController;
}

namespace veltisp::qt {

class PictureControl;

class MainWindow final : public QDialog, public app::WindowFace {
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Before it first appears, the window scales itself to fit the screen it will be on.
  void setVisible(bool visible) override;

  // The shell: the driver's screen (app::Controls) and everything the window decides.
  app::WindowShell& Shell() { return *m_shell; }
  // The driver behind the window; set once before show(), not owned. The host must call the
  // driver's Shutdown before the window is destroyed.
  void AttachDriver(app::CVeltISPDlg* driver) { m_shell->AttachDriver(driver); }
  // --simulate: plugs `controller` in a moment after the window is shown; F5 unplugs it and F6
  // plugs it back. It must outlive the window's event loop.
  void AttachSimulator(app::SimulatedController* controller);
  std::function<void(std::function<void()>)> Poster() const { return m_shell->Poster(); }

  // Replaces the question asked before a close command stops a running update; answering true
  // closes. The default asks the user in a message box, which goes away by itself when the
  // update ends while it is open (the window then stays, showing how the update ended).
  void SetCloseConfirmation(std::function<bool()> ask) { m_confirmClose = std::move(ask); }
  // The default close question while it is open, else null.
  QMessageBox* CloseQuestion() const { return m_closeQuestion; }
  // Replaces how a box with OK shows its text; the default is a modal message box.
  void SetMessageBoxHandler(std::function<void(const QString&, const QString&)> show) {
    m_showMessage = std::move(show);
  }

  // ---- layout, for the tests and the screenshot tool ----
  // The client area of the window in pixels, at `scale` times the layout's size.
  static QSize ClientSize(double scale = 1.0);
  // The rectangle of control `id` in pixels at `scale`; empty for an id the window does not lay
  // out.
  static QRect ControlRect(int id, double scale = 1.0);
  // How far the whole window is scaled down so that it and its frame fit `available` (logical
  // pixels of a screen with `dpr` device pixels each): at most 1, and never so small that text
  // drops below the readability floor in device pixels.
  static double FitScale(QSize available, qreal dpr, QMargins frame);
  // The smallest scale in device pixels per layout pixel: the pictures' 12 px captions stay 9 px.
  static constexpr double kMinDeviceScale = app::kMinDeviceScale;
  // The scale the window is drawn at now.
  double Scale() const { return m_scale; }
  QWidget* Control(int id) const;
  // The picture number a picture control shows, 0 when none, and the pixmap drawn for it.
  int PictureOf(int id) const;
  QPixmap PixmapOf(int id) const;
  // True while the wait cursor is up.
  bool ShowsWaitCursor() const { return m_shell->WaitCursor(); }

  // ---- app::WindowFace ----
  void MakeControl(const app::ControlPlacement& placement) override;
  void ShowControl(int id, bool visible) override;
  void EnableControl(int id, bool enabled) override;
  void SetControlText(int id, const std::string& text) override;
  void SetControlDescription(int id, const std::string& text) override;
  void SetControlName(int id, const std::string& name) override;
  void SetControlPicture(int id, int picture) override;
  void SetProgressRange(int low, int high) override;
  void SetProgressValue(int position) override;
  void Focus(int id) override;
  int FocusedControl() const override;
  void SetWindowTitle(const std::string& title) override;
  void Raise() override;
  void Beep() override;
  void SetWaitCursor(bool on) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;
  void Ask(const std::string& question, std::function<void(bool)> answered) override;
  void WithdrawQuestion() override;
  void End() override;
  void Wake() override;
  void After(int ms, std::function<void()> task) override;

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // Scales the window to fit the screen it is on, and draws it again if the scale or the screen's
  // pixel density changed.
  void FitToScreen();
  void ApplyScale(double scale, qreal dpr);
  bool OwnsWidget(QObject* object) const;
  const QPixmap& Picture(int number);

  std::unique_ptr<app::WindowShell> m_shell;
  bool m_shown = false;
  double m_scale = 1.0;
  qreal m_dpr = 1.0;  // device pixels per pixel the pictures were drawn for
  QPointer<QMessageBox> m_closeQuestion;
  QPixmap m_background;
  std::map<int, QPixmap> m_pictures;  // rendered on first use, kept until the scale changes
  std::map<int, QWidget*> m_controls;
  std::map<int, PictureControl*> m_pictureControls;
  std::vector<QPushButton*> m_buttons;
  QProgressBar* m_progress = nullptr;
  QLabel* m_status = nullptr;
  std::function<bool()> m_confirmClose;
  std::function<void(const QString&, const QString&)> m_showMessage;
};

}  // namespace veltisp::qt
