// veltisp in a web page: the window drawn by the page (page/veltisp-page.js) and everything else,
// the driver, the session, the chip protocol and the built-in image, the same code the installed
// programs run, compiled to WebAssembly.
//
// The driver's worker blocks while it waits for a report, so the program is built with threads:
// the worker is a Web Worker, the page's own thread is the window's user-interface thread, and the
// control changes and device notices reach it through a WindowTaskQueue, as the Qt window's do.
// The page's thread never blocks: a wait there would freeze the page and could never end, since
// the browser delivers the controller's reports to that very thread.
//
// ?simulate serves the emulated controller inside the page (app/session/in_process_controller.h);
// otherwise the controller comes through WebHID (webhid_backend.h). The page may update a real
// controller only with real firmware: a page built with the test image refuses, as the installed
// programs do without --allow-test-firmware, and offers no way around it.
#include <emscripten.h>
#include <emscripten/threading.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controls.h"
#include "app/failure_category.h"
#include "app/session/devices.h"
#include "app/session/in_process_controller.h"
#include "app/session/session.h"
#include "app/session/ui_poster.h"
#include "app/web/webhid_backend.h"
#include "app/window_fit.h"
#include "app/window_model.h"
#include "base/clock.h"
#include "base/trace.h"
#include "res/picture_text.h"

namespace veltisp::web {
namespace {

using namespace app;

// The page's JavaScript side (veltispPage in page/veltisp-page.js) is called only on the page's
// thread: each call below runs inside a task of the window queue, or in a call the page made.
EM_JS(void, PageAddControl, (int id, int kind, const char* words, int x, int y, int w, int h, int shown), {
  veltispPage.addControl(id, kind, UTF8ToString(words), x, y, w, h, shown != 0);
});
EM_JS(void, PageShow, (int id, int visible), { veltispPage.show(id, visible != 0); });
EM_JS(void, PageEnable, (int id, int enabled), { veltispPage.enable(id, enabled != 0); });
EM_JS(void, PageSetText, (int id, const char* text), { veltispPage.setText(id, UTF8ToString(text)); });
EM_JS(void, PageSetDescription, (int id, const char* text), {
  veltispPage.setDescription(id, UTF8ToString(text));
});
EM_JS(void, PageSetName, (int id, const char* name), { veltispPage.setName(id, UTF8ToString(name)); });
EM_JS(void, PageSetPicture, (int id, int number, const char* name), {
  veltispPage.setPicture(id, number, UTF8ToString(name));
});
EM_JS(void, PageSetProgressRange, (int low, int high), { veltispPage.setProgressRange(low, high); });
EM_JS(void, PageSetProgress, (int position), { veltispPage.setProgress(position); });
EM_JS(void, PageSetTitle, (const char* title), { veltispPage.setTitle(UTF8ToString(title)); });
EM_JS(void, PageBringToFront, (), { veltispPage.bringToFront(); });
EM_JS(void, PageBeep, (), { veltispPage.beep(); });
EM_JS(void, PageWaitCursor, (int on), { veltispPage.waitCursor(on != 0); });
EM_JS(void, PageMessageBox, (const char* text, const char* caption), {
  veltispPage.messageBox(UTF8ToString(text), UTF8ToString(caption));
});
EM_JS(void, PageRefocus, (), { veltispPage.refocus(); });
EM_JS(void, PageUpdateEnded, (int success, const char* words, const char* reason), {
  veltispPage.updateEnded(success != 0, UTF8ToString(words), UTF8ToString(reason));
});
EM_JS(void, PageRefused, (const char* why), { veltispPage.refused(UTF8ToString(why)); });
EM_JS(void, PageEnded, (), { veltispPage.ended(); });

std::shared_ptr<WindowTaskQueue> g_queue;

void FollowDriver();

void Drain(void*) {
  if (!g_queue) return;
  g_queue->Woken();
  while (std::function<void()> task = g_queue->Next()) {
    task();
    // The pending flag may have changed with the task (connect, disconnect, command end).
    FollowDriver();
  }
}

[[maybe_unused]] void DrainProxied() { Drain(nullptr); }

// Asks the page's thread to drain the queue soon. Called under the queue's lock, so it only
// schedules: on the page's thread through its event loop, from a worker through the runtime's
// queue of calls for the page's thread.
void Wake() {
#ifdef __EMSCRIPTEN_PTHREADS__
  if (!emscripten_is_main_runtime_thread()) {
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_V, DrainProxied);
    return;
  }
#endif
  emscripten_async_call(Drain, nullptr, 0);
}

// What the page shows, as far as the keys and the accessible names need to know it. Page thread.
struct Shown {
  std::map<int, bool> visible, enabled;
  std::map<int, int> picture;
  std::map<int, std::string> description;
};

class PageWindow final : public Controls {
 public:
  void Show(int id, bool visible) override {
    Post([this, id, visible] {
      shown_.visible[id] = visible;
      PageShow(id, visible);
      if (RefocusesUpdate(id)) PageRefocus();
      if (IsPercentage(id)) DescribePercentage();
    });
  }
  void Enable(int id, bool enabled) override {
    Post([this, id, enabled] {
      shown_.enabled[id] = enabled;
      PageEnable(id, enabled);
      if (RefocusesUpdate(id)) PageRefocus();
    });
  }
  void SetText(int id, std::string_view text) override {
    Post([id, text = std::string(text)] { PageSetText(id, text.c_str()); });
  }
  void SetDescription(int id, std::string_view text) override {
    Post([this, id, text = std::string(text)] {
      shown_.description[id] = text;
      PageSetDescription(id, text.c_str());
    });
  }
  void SetPicture(int id, int bitmap) override {
    Post([this, id, bitmap] { SetPictureNow(id, bitmap); });
  }
  void SetProgressRange(int id, int low, int high) override {
    Post([id, low, high] {
      if (id == kIdcProgress) PageSetProgressRange(low, high);
    });
  }
  void SetProgress(int id, int position) override {
    Post([id, position] {
      if (id == kIdcProgress) PageSetProgress(position);
    });
  }
  void SetTitle(std::string_view title) override {
    Post([title = std::string(title)] { PageSetTitle(title.c_str()); });
  }
  void BringToFront() override { Post([] { PageBringToFront(); }); }
  void Beep() override { Post([] { PageBeep(); }); }
  void RefreshCursor() override { Post([] {}); }  // the drain follows the driver after each task
  void MessageBox(std::string_view text, std::string_view caption) override {
    // The page's box never blocks: it stands over the window until OK, as a modal box would.
    Post([text = std::string(text), caption = std::string(caption)] {
      PageMessageBox(text.c_str(), caption.c_str());
    });
  }

  // Page thread.
  void SetPictureNow(int id, int number) {
    shown_.picture[id] = number;
    PageSetPicture(id, number, res::PictureText(number).c_str());
    if (IsPercentage(id)) DescribePercentage();
  }
  bool Visible(int id) const {
    auto it = shown_.visible.find(id);
    if (it != shown_.visible.end()) return it->second;
    const ControlPlacement* p = FindPlacement(id);
    return p && p->shown;
  }
  bool Enabled(int id) const {
    auto it = shown_.enabled.find(id);
    return it == shown_.enabled.end() || it->second;
  }
  std::string Description(int id) const {
    auto it = shown_.description.find(id);
    return it == shown_.description.end() ? std::string() : it->second;
  }

 private:
  void Post(std::function<void()> task) { g_queue->Post(std::move(task)); }

  void DescribePercentage() {
    const std::string name = PercentageName([this](int id) -> std::optional<int> {
      if (!Visible(id)) return std::nullopt;
      auto it = shown_.picture.find(id);
      return it == shown_.picture.end() ? 0 : it->second;
    });
    PageSetName(kIdcPercent, name.c_str());
  }

  Shown shown_;
};

// The page's one window, made by veltisp_start. Page thread only.
struct Page {
  RealClock clock;
  PageWindow window;
  WindowModel model;
  std::unique_ptr<InProcessController> simulated;
  std::unique_ptr<Session> session;
  bool ended = false;
};
Page* g_page = nullptr;

bool CommandPending() { return g_page && g_page->session && g_page->session->Driver().IsCommandPending(); }
bool UpdateRunning() { return g_page && g_page->session && g_page->session->Driver().IsUpdateRunning(); }

void FollowDriver() {
  if (!g_page) return;
  const WindowModel::AfterChange after = g_page->model.Follow(CommandPending(), UpdateRunning());
  if (after.cursorChanged) PageWaitCursor(g_page->model.WaitCursor());
}

void PlugSimulated(void*) {
  if (g_page && g_page->simulated && !g_page->ended) g_page->simulated->Plug();
}

// Update, pressed by a click or a key: only while it shows and can be pressed.
void PressUpdate() {
  if (g_page->window.Visible(kIdcUpdate) && g_page->window.Enabled(kIdcUpdate)) g_page->session->Driver().OnUpdate();
}

// Exit, or Escape: the worker ends, and the page says the program has ended.
void EndWindow() {
  g_page->session->Driver().OnExit();
  g_page->ended = true;
  PageEnded();
}

// The page's log, for a person to save and attach to a bug report: the newest lines, at most
// about a megabyte, as the installed programs keep theirs.
class PageLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += line;
    if (text_.size() > kLimit) text_.erase(0, text_.find('\n', text_.size() - kLimit / 2) + 1);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  static constexpr size_t kLimit = 1u << 20;
  std::mutex mutex_;
  std::string text_;
};
PageLog g_log;

std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> lines;
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace
}  // namespace veltisp::web

using namespace veltisp;
using namespace veltisp::web;

extern "C" {

// Starts the window. `simulate`: the emulated controller in the page, shaped by `faults` (one
// KIND[=N] per line) and `chipId`, each report taking `latencyUs`. Otherwise the controller comes
// through WebHID. When the options cannot be used the page hears why (veltispPage.refused) and
// nothing starts. Returns 0 when the window started.
EMSCRIPTEN_KEEPALIVE int veltisp_start(int simulate, const char* faults, const char* chipId, int latencyUs) {
  if (g_page) return 0;
  AttachTraceDestination([](const std::string& line) {
    g_log.Add(line);
    emscripten_log(EM_LOG_CONSOLE, "%s", line.c_str());
  });
  g_queue = std::make_shared<app::WindowTaskQueue>(Wake);
  auto page = std::make_unique<Page>();

  std::unique_ptr<link::HidBackend> backend;
  if (simulate) {
    app::DeviceOptions options;
    options.simulate = true;
    options.faults = Lines(faults);
    options.chipId = chipId ? chipId : "";
    auto config = app::SimulatedControllerConfig(options);
    if (!config.ok()) {
      PageRefused(config.status().message().c_str());
      return 2;
    }
    page->simulated = std::make_unique<app::InProcessController>(
        config.value(), latencyUs < 0 ? 0 : static_cast<uint32_t>(latencyUs), page->clock);
    backend = page->simulated->MakeBackend();
  } else {
    backend = MakeWebHidBackend(page->clock);
  }

  for (const app::ControlPlacement& p : app::kLayout) {
    const std::string words(p.words);
    PageAddControl(p.id, static_cast<int>(p.kind), words.c_str(), p.x, p.y, p.w, p.h, p.shown);
  }
  for (const app::InitialPicture& initial : app::kInitialPictures)
    page->window.SetPictureNow(initial.id, initial.picture);

  // The test image never goes into a real controller from a page: no switch lets it.
  page->session = app::Session::Host(std::move(backend), page->clock, &page->window,
                                     app::WindowTaskQueue::PosterOf(g_queue), false);
  // How each update ended stays on the page beside the window: after an unplug the window itself
  // goes back to waiting for the controller.
  page->session->Listen([](const app::DriverEvent& event) {
    if (event.kind != app::DriverEvent::Kind::Ended) return;
    const std::string words = event.outcome.success ? std::string(app::kStatusSucceededText)
                                                    : app::FailedStatusLine(app::CategoryOf(event.outcome));
    PageUpdateEnded(event.outcome.success, words.c_str(), event.outcome.reason.c_str());
  });
  g_page = page.release();
  app::CVeltISPDlg& driver = g_page->session->Driver();
  driver.OnInitDialog(static_cast<int>(std::lround(app::kClientUnitsX * app::kDialogUnitX)),
                      static_cast<int>(std::lround(app::kClientUnitsY * app::kDialogUnitY)));
  g_queue->Post([] {
    if (g_page && !g_page->ended) g_page->session->Driver().OnShowWindow();
  });
  // As the installed window does: the simulated controller comes a moment after the window, so
  // that the waiting screen is seen first.
  if (g_page->simulated) emscripten_async_call(PlugSimulated, nullptr, app::kSimulatedPlugDelayMs);
  return 0;
}

// A click on a button. Dropped while a command is pending, as the window drops clicks then.
EMSCRIPTEN_KEEPALIVE void veltisp_click(int id) {
  if (!g_page || g_page->ended || app::SwallowsClicks(CommandPending())) return;
  if (id == app::kIdcUpdate) PressUpdate();
  if (id == app::kIdcExit) EndWindow();
}

// A key pressed in the window (app::WindowKey); 1 when it was the window's, so the page keeps the
// browser from acting on it too.
EMSCRIPTEN_KEEPALIVE int veltisp_key(int key) {
  if (!g_page || g_page->ended) return 0;
  PageWindow& w = g_page->window;
  const app::KeyAction action = app::ActOnKey(
      static_cast<app::WindowKey>(key),
      {CommandPending(), w.Visible(app::kIdcUpdate) && w.Enabled(app::kIdcUpdate), g_page->simulated != nullptr,
       w.Visible(app::kIdcStatusText) && !w.Description(app::kIdcStatusText).empty()});
  return app::Carry(action, {[] { PressUpdate(); },
                             // Like a dialog's cancel: the window ends, as with Exit.
                             [] { EndWindow(); },
                             [] { g_page->simulated->Unplug(); },
                             [] { g_page->simulated->Plug(); },
                             [] {
                               const std::string reason = g_page->window.Description(app::kIdcStatusText);
                               PageMessageBox(reason.c_str(), std::string(app::kReasonCaption).c_str());
                             }})
             ? 1
             : 0;
}

// The page is being left (the tab closes, the address changes): 1 while an update runs, so the
// page asks first, as the window asks before closing.
EMSCRIPTEN_KEEPALIVE int veltisp_update_running() { return UpdateRunning() ? 1 : 0; }

// The page is gone for good: the controller hears the closing packet, as on the window's close.
EMSCRIPTEN_KEEPALIVE void veltisp_leave() {
  if (!g_page || g_page->ended) return;
  g_page->ended = true;
  g_page->session->Driver().OnSysClose();
  g_page->session->Driver().OnClose();
}

// The window's scale for a browser window of roomW x roomH CSS pixels with `dpr` device pixels
// each: the installed windows' rule.
EMSCRIPTEN_KEEPALIVE double veltisp_fit_scale(double roomW, double roomH, double dpr) {
  return app::FitScale(app::kClientUnitsX * app::kDialogUnitX, app::kClientUnitsY * app::kDialogUnitY, roomW,
                       roomH, dpr);
}

// The log so far, for the page's "Save the log". The caller frees the text.
EMSCRIPTEN_KEEPALIVE char* veltisp_log() { return strdup(g_log.Text().c_str()); }

// ?simulate: the simulated controller's flash, into `out` (at least `cap` bytes); its size, or 0
// when there is no simulated controller. For whoever checks what an update wrote.
EMSCRIPTEN_KEEPALIVE int veltisp_simulated_flash(uint8_t* out, int cap) {
  if (!g_page || !g_page->simulated) return 0;
  const std::vector<uint8_t> flash = g_page->simulated->Flash();
  const size_t n = std::min(flash.size(), static_cast<size_t>(cap < 0 ? 0 : cap));
  std::memcpy(out, flash.data(), n);
  return static_cast<int>(flash.size());
}

}  // extern "C"

int main() {
  // The page calls veltisp_start once it has read its address; the runtime stays up for it.
  emscripten_exit_with_live_runtime();
}
