// The Qt window that hosts the update driver: paints the skin, lays out the controls and carries
// out the driver's control changes.
//
// All logic of the window states lives in app::CVeltISPDlg, and what both windows do alike (the
// layout, the keys, the close question, the wait cursor) in app/window_model.h; this class only
// draws what it is told and carries the user's inputs to the model and the driver. Control
// changes may come from the worker thread: each one is queued to the window's thread and applied
// there in the order it was made, so the worker never waits for the screen. The window never
// blocks on the worker either, except in the driver's Shutdown once the window has closed.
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
#include "app/window_fit.h"
#include "app/window_model.h"

class QEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace veltisp::app {
class CVeltISPDlg;
class SimulatedController;
class WindowTaskQueue;
}

namespace veltisp::qt {

class PictureControl;

class MainWindow final : public QDialog, public app::Controls {
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Before it first appears, the window scales itself to fit the screen it will be on.
  void setVisible(bool visible) override;

  // The driver behind the window; set once before show(), not owned. The window gives it a
  // poster for the user-interface thread and, when first shown, calls OnInitDialog and then,
  // once the window is up, OnShowWindow. The host must call the driver's Shutdown before the
  // window is destroyed.
  void AttachDriver(app::CVeltISPDlg* driver);
  // --simulate: plugs `controller` in a moment after the window is made; F5 unplugs it and F6
  // plugs it back. It must outlive the window's event loop.
  void AttachSimulator(app::SimulatedController* controller);

  // Runs `task` on the window's thread after every change queued before it. Any thread. A task
  // posted after the window is gone is dropped.
  std::function<void(std::function<void()>)> Poster() const;

  // Replaces the question asked before a close command stops a running update; answering true
  // closes. The default asks the user in a message box, which goes away by itself when the
  // update ends while it is open (the window then stays, showing how the update ended).
  void SetCloseConfirmation(std::function<bool()> ask);
  // The default close question while it is open, else null.
  QMessageBox* CloseQuestion() const { return m_closeQuestion; }
  // Replaces how MessageBox shows its text; the default is a modal message box.
  void SetMessageBoxHandler(std::function<void(const QString&, const QString&)> show);

  // ---- app::Controls: any thread, applied later on the window's thread in call order ----
  void Show(int id, bool visible) override;
  void Enable(int id, bool enabled) override;
  void SetText(int id, std::string_view text) override;
  void SetDescription(int id, std::string_view text) override;
  void SetPicture(int id, int bitmap) override;
  void SetProgressRange(int id, int low, int high) override;
  void SetProgress(int id, int position) override;
  void SetTitle(std::string_view title) override;
  void BringToFront() override;
  void Beep() override;
  void RefreshCursor() override;
  void MessageBox(std::string_view text, std::string_view caption) override;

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
  bool ShowsWaitCursor() const { return m_model.WaitCursor(); }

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
  bool AskBeforeClosing();
  // After a control change: the wait cursor and the close question follow the driver's state.
  void FollowDriver();
  void DescribePercentage();
  void FocusUpdate();
  void SetPictureOf(int id, int number);
  void Post(std::function<void()> change);
  void RunQueued();
  bool CommandPending() const;
  bool UpdateRunning() const;
  bool OwnsWidget(QObject* object) const;
  const QPixmap& Picture(int number);

  std::shared_ptr<app::WindowTaskQueue> m_queue;
  app::CVeltISPDlg* m_driver = nullptr;
  app::SimulatedController* m_simulated = nullptr;
  app::WindowModel m_model;
  bool m_shown = false;
  double m_scale = 1.0;
  qreal m_dpr = 1.0;  // device pixels per pixel the pictures were drawn for
  QPointer<QMessageBox> m_closeQuestion;
  QPixmap m_background;
  std::map<int, QPixmap> m_pictures;  // rendered on first use, kept until the scale changes
  std::map<int, QWidget*> m_controls;
  std::map<int, PictureControl*> m_pictureControls;
  std::vector<QPushButton*> m_buttons;
  QPushButton* m_exit = nullptr;
  QPushButton* m_update = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_status = nullptr;
  std::function<bool()> m_confirmClose;
  std::function<void(const QString&, const QString&)> m_showMessage;
};

}  // namespace veltisp::qt
