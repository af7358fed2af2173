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
#include "app/shell/window_runner.h"
#include "app/shell/window_shell.h"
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
EM_JS(void, PageSetPicture, (int id, int number), { veltispPage.setPicture(id, number); });
EM_JS(void, PageSetProgressRange, (int low, int high), { veltispPage.setProgressRange(low, high); });
EM_JS(void, PageSetProgress, (int position), { veltispPage.setProgress(position); });
EM_JS(void, PageSetTitle, (const char* title), { veltispPage.setTitle(UTF8ToString(title)); });
EM_JS(void, PageBringToFront, (), { veltispPage.bringToFront(); });
EM_JS(void, PageBeep, (), { veltispPage.beep(); });
EM_JS(void, PageWaitCursor, (int on), { veltispPage.waitCursor(on != 0); });
EM_JS(void, PageMessageBox, (const char* text, const char* caption), {
  veltispPage.messageBox(UTF8ToString(text), UTF8ToString(caption));
});
EM_JS(void, PageFocus, (int id), { veltispPage.focus(id); });
EM_JS(int, PageFocused, (), { return veltispPage.focused(); });
EM_JS(void, PageAsk, (const char* question, int token), { veltispPage.ask(UTF8ToString(question), token); });
EM_JS(void, PageWithdrawQuestion, (), { veltispPage.withdrawQuestion(); });
// Within the click on Choose: the browser opens its chooser only for a person's gesture.
EM_JS(void, PageChoose, (), { veltispHid.choose(); });
EM_JS(void, PageSetLook, (int r, int g, int b, const char* face, int weight, int cell, int overhang), {
  veltispPage.setLook([r, g, b], UTF8ToString(face), weight, cell, overhang);
});
EM_JS(void, PageUpdateEnded, (int success, const char* words, const char* reason), {
  veltispPage.updateEnded(success != 0, UTF8ToString(words), UTF8ToString(reason));
});
EM_JS(void, PageRefused, (const char* why), { veltispPage.refused(UTF8ToString(why)); });
EM_JS(void, PageEnded, (), { veltispPage.ended(); });

void Drain(void*);
[[maybe_unused]] void DrainProxied() { Drain(nullptr); }

// Asks the page's thread to drain the shell's queue soon. Called under the queue's lock, so it only
// schedules: on the page's thread through its event loop, from a worker through the runtime's
// queue of calls for the page's thread.
void WakePage() {
#ifdef __EMSCRIPTEN_PTHREADS__
  if (!emscripten_is_main_runtime_thread()) {
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_V, DrainProxied);
    return;
  }
#endif
  emscripten_async_call(Drain, nullptr, 0);
}

void RunTimer(void* task) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(task));
  (*owned)();
}

// The page's face of the window: each primitive is a call into the page's JavaScript, on the
// page's thread.
class PageFace final : public WindowFace {
 public:
  void MakeControl(const ControlPlacement& p) override {
    const std::string words(p.words);
    PageAddControl(p.id, static_cast<int>(p.kind), words.c_str(), p.x, p.y, p.w, p.h, p.shown);
  }
  void ShowControl(int id, bool visible) override { PageShow(id, visible); }
  void EnableControl(int id, bool enabled) override { PageEnable(id, enabled); }
  void SetControlText(int id, const std::string& text) override { PageSetText(id, text.c_str()); }
  void SetControlDescription(int id, const std::string& text) override { PageSetDescription(id, text.c_str()); }
  void SetControlName(int id, const std::string& name) override { PageSetName(id, name.c_str()); }
  void SetControlPicture(int id, int picture) override { PageSetPicture(id, picture); }
  void SetProgressRange(int low, int high) override { PageSetProgressRange(low, high); }
  void SetProgressValue(int position) override { PageSetProgress(position); }
  void Focus(int id) override { PageFocus(id); }
  int FocusedControl() const override { return PageFocused(); }
  void SetWindowTitle(const std::string& title) override { PageSetTitle(title.c_str()); }
  void Raise() override { PageBringToFront(); }
  void Beep() override { PageBeep(); }
  void SetWaitCursor(bool on) override { PageWaitCursor(on); }
  // The page's box never blocks: it stands over the window until OK, as a modal box would.
  void ShowMessage(const std::string& text, const std::string& caption) override {
    PageMessageBox(text.c_str(), caption.c_str());
  }
  void Ask(const std::string& question, std::function<void(bool)> answered) override {
    if (answered_) answered_(false);
    answered_ = std::move(answered);
    PageAsk(question.c_str(), ++token_);
  }
  void WithdrawQuestion() override {
    PageWithdrawQuestion();
    Answer(token_, false);
  }
  void End() override { PageEnded(); }
  void Wake() override { WakePage(); }
  void After(int ms, std::function<void()> task) override {
    emscripten_async_call(RunTimer, new std::function<void()>(std::move(task)), ms);
  }
  // The page's question box was answered.
  void Answer(int token, bool yes) {
    if (token != token_ || !answered_) return;
    std::function<void(bool)> answered = std::move(answered_);
    answered_ = nullptr;
    answered(yes);
  }

 private:
  std::function<void(bool)> answered_;
  int token_ = 0;
};

// The page's one window, made by veltisp_start. Page thread only.
struct Page {
  RealClock clock;
  PageFace face;
  std::unique_ptr<WindowShell> shell;
  std::unique_ptr<InProcessController> simulated;
  std::unique_ptr<Session> session;
};
Page* g_page = nullptr;

void Drain(void*) {
  if (g_page && g_page->shell) g_page->shell->Drain();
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
// through WebHID, which the browser may not have (`webHid` 0). When the options cannot be used the page hears why (veltispPage.refused) and
// nothing starts. Returns 0 when the window started.
EMSCRIPTEN_KEEPALIVE int veltisp_start(int simulate, const char* faults, const char* chipId, int latencyUs,
                                       int webHid) {
  if (g_page) return 0;
  AttachTraceDestination([](const std::string& line) {
    g_log.Add(line);
    emscripten_log(EM_LOG_CONSOLE, "%s", line.c_str());
  });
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

  // The look every face draws alike, before the controls are made.
  const std::string face(app::kStatusFontFace);
  PageSetLook(app::kStatusColour.r, app::kStatusColour.g, app::kStatusColour.b, face.c_str(), app::kStatusFontWeight,
              app::kStatusFontCellPx, app::kBackgroundOverhangPx);
  page->shell = std::make_unique<app::WindowShell>(page->face);

  // The test image never goes into a real controller from a page: no switch lets it.
  page->session = app::Session::Host(std::move(backend), page->clock, page->shell.get(),
                                     page->shell->Poster(), false);
  // A refusal speaks of what a page has, not of the installed programs' options.
  page->session->Driver().SetWordsForPage(true);
  // How each update ended stays on the page beside the window: after an unplug the window itself
  // goes back to waiting for the controller.
  page->session->Listen([](const app::DriverEvent& event) {
    if (event.kind != app::DriverEvent::Kind::Ended) return;
    const std::string words = event.outcome.success ? std::string(app::kStatusSucceededText)
                                                    : app::FailedStatusLine(app::CategoryOf(event.outcome));
    PageUpdateEnded(event.outcome.success, words.c_str(), event.outcome.reason.c_str());
  });
  g_page = page.release();
  app::WindowShell& shell = *g_page->shell;
  shell.AttachDriver(&g_page->session->Driver());
  if (g_page->simulated)
    shell.AttachSimulator([] { (void)g_page->simulated->Plug(); }, [] { g_page->simulated->Unplug(); });
  else
    shell.AttachChooser([] { PageChoose(); }, webHid != 0);
  shell.SetReportAdvice(app::PageReportAdvice());
  shell.Shown(static_cast<int>(std::lround(app::kClientUnitsX * app::kDialogUnitX)),
              static_cast<int>(std::lround(app::kClientUnitsY * app::kDialogUnitY)));
  return 0;
}

// A click on a button.
EMSCRIPTEN_KEEPALIVE void veltisp_click(int id) {
  if (g_page) g_page->shell->Click(id);
}

// A key pressed in the window (app::WindowKey); 1 when it was the window's, so the page keeps the
// browser from acting on it too.
EMSCRIPTEN_KEEPALIVE int veltisp_key(int key) {
  return g_page && g_page->shell->Key(static_cast<app::WindowKey>(key)) ? 1 : 0;
}

// The page's question box was answered (`token` names the question).
EMSCRIPTEN_KEEPALIVE void veltisp_answer(int token, int yes) {
  if (g_page) g_page->face.Answer(token, yes != 0);
}

// The page is being left (the tab closes, the address changes): 1 while an update runs, so the
// browser asks first.
EMSCRIPTEN_KEEPALIVE int veltisp_update_running() { return g_page && g_page->shell->UpdateRunning() ? 1 : 0; }

// The page is gone for good: the controller hears the closing packet, as on the window's close.
EMSCRIPTEN_KEEPALIVE void veltisp_leave() {
  if (g_page) g_page->shell->Leave();
}

// The window's scale for a browser window of roomW x roomH CSS pixels with `dpr` device pixels
// each: the installed windows' rule, without their floor.
EMSCRIPTEN_KEEPALIVE double veltisp_fit_scale(double roomW, double roomH, double dpr) {
  return app::FitScaleInPage(app::kClientUnitsX * app::kDialogUnitX, app::kClientUnitsY * app::kDialogUnitY, roomW,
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
