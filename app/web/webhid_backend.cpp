#include "app/web/webhid_backend.h"

#include <emscripten.h>
#include <emscripten/threading.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/trace.h"

namespace veltisp::web {
namespace {

EM_JS(void, PageHidSend, (int handle, const uint8_t* data, int len, int request), {
  veltispHid.send(handle, HEAPU8.slice(data, data + len), request);
});
EM_JS(void, PageHidStart, (), { veltispHid.start(); });

// A controller the page has opened.
struct Attached {
  int handle = 0;
  std::string path;
  std::string product;
  std::deque<link::Report> input;
  bool gone = false;
};

// What the page has told about its controllers. Its calls come on the page's thread; the
// devices read it from the worker.
struct Hub {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, std::shared_ptr<Attached>> attached;
  std::function<void(const link::DeviceNotice&)> sink;
  int nextRequest = 1;
  std::map<int, std::optional<bool>> sent;  // requests a writer waits for, and the answer
  bool started = false;
};

Hub& TheHub() {
  static Hub* hub = new Hub();  // outlives every device; the page never unloads it part way
  return *hub;
}

std::string PathOf(int handle) { return "webhid:1d79:1234:" + std::to_string(handle); }
constexpr const char* kArrivalKey = "WEBHID:1D79:1234:";

// On the page's thread: hands one report to the browser; the answer comes to veltisp_hid_sent.
void SendOnPage(int handle, uint8_t* data, int len, int request) {
  PageHidSend(handle, data, len, request);
  std::free(data);
}

class WebHidDevice final : public link::HidDevice {
 public:
  WebHidDevice(std::shared_ptr<Attached> attached, Clock& clock)
      : attached_(std::move(attached)), clock_(clock) {}

  const std::string& Path() const override { return attached_->path; }

  link::IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) override {
    if (len < 1) return {link::IoStatus::Failed, 0, EINVAL, "empty report"};
    Hub& hub = TheHub();
    std::unique_lock<std::mutex> lock(hub.mutex);
    if (Gone()) return {link::IoStatus::Gone};
    // The browser takes the report ID apart from the report's bytes.
    const int payload = static_cast<int>(len - 1);
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(payload)));
    if (!copy) return {link::IoStatus::Failed, 0, ENOMEM, "out of memory"};
    std::memcpy(copy, report + 1, static_cast<size_t>(payload));
    if (emscripten_is_main_runtime_thread()) {
      // The page's thread cannot wait for the browser's answer, which comes to this thread.
      lock.unlock();
      SendOnPage(attached_->handle, copy, payload, 0);
      return {link::IoStatus::Ok, len};
    }
    const int request = hub.nextRequest++;
    hub.sent[request];
#ifdef __EMSCRIPTEN_PTHREADS__
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VIIII, SendOnPage, attached_->handle, copy, payload,
                                                request);
#endif
    const bool answered = WaitFor(lock, timeout_ms, [&] { return hub.sent[request].has_value() || Gone(); });
    const std::optional<bool> ok = hub.sent[request];
    hub.sent.erase(request);
    if (Gone()) return {link::IoStatus::Gone};
    if (!answered) return {link::IoStatus::TimedOut};
    if (!*ok) return {link::IoStatus::Failed, 0, EIO, "the browser could not send the report"};
    return {link::IoStatus::Ok, len};
  }

  link::IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    Hub& hub = TheHub();
    std::unique_lock<std::mutex> lock(hub.mutex);
    if (emscripten_is_main_runtime_thread()) wait_ms = 0;  // reports come to this very thread
    WaitFor(lock, wait_ms, [&] { return Gone() || !attached_->input.empty(); });
    if (Gone()) return {link::IoStatus::Gone};
    if (attached_->input.empty()) return {link::IoStatus::TimedOut};
    const link::Report report = attached_->input.front();
    attached_->input.pop_front();
    const size_t n = std::min(cap, report.size());
    std::memcpy(buf, report.data(), n);
    return {link::IoStatus::Ok, n};
  }

  void Shutdown() override {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> lock(hub.mutex);
    shut_ = true;
    hub.changed.notify_all();
  }

  // The browser's disconnect of this very device: a controller granted again is another one.
  bool HungUp() override {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> lock(hub.mutex);
    return Gone();
  }

 private:
  bool Gone() const { return shut_ || attached_->gone; }  // hub mutex held

  // Waits, the hub's lock held, until `done` holds or `ms` of the program's clock pass; answers
  // whether it holds.
  template <class Done>
  bool WaitFor(std::unique_lock<std::mutex>& lock, uint32_t ms, Done done) {
    const uint32_t start = clock_.TickMs();
    for (;;) {
      if (done()) return true;
      const uint32_t waited = clock_.TickMs() - start;
      if (waited >= ms) return false;
      clock_.WaitCondition(TheHub().changed, lock, ms - waited);
    }
  }

  std::shared_ptr<Attached> attached_;
  Clock& clock_;
  bool shut_ = false;
};

class WebHidBackend final : public link::HidBackend {
 public:
  explicit WebHidBackend(Clock& clock) : clock_(clock) {}

  std::vector<link::DeviceInfo> Enumerate() override {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> lock(hub.mutex);
    std::vector<link::DeviceInfo> all;
    for (const auto& [handle, attached] : hub.attached) {
      link::DeviceInfo info;
      info.path = attached->path;
      info.vendorId = link::kControllerVendorId;
      info.productId = link::kControllerProductId;
      info.product = attached->product;
      all.push_back(info);
    }
    return all;
  }

  std::shared_ptr<link::HidDevice> Open(const std::string& path, link::OpenFailure* failure) override {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> lock(hub.mutex);
    for (const auto& [handle, attached] : hub.attached) {
      if (attached->path != path) continue;
      // What came before this opening belongs to an earlier conversation.
      attached->input.clear();
      return std::make_shared<WebHidDevice>(attached, clock_);
    }
    if (failure) failure->message = "the controller " + path + " is no longer there";
    return nullptr;
  }

  std::string ArrivalMatchKey() const override { return kArrivalKey; }

  std::string StartNotices(std::function<void(const link::DeviceNotice&)> sink) override {
    Hub& hub = TheHub();
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(hub.mutex);
      hub.sink = std::move(sink);
      start = !hub.started;
      hub.started = true;
    }
    // The page opens the controllers already granted and follows the browser's connect and
    // disconnect events from now on.
    if (start) PageHidStart();
    return "the browser's WebHID connect and disconnect events";
  }

  void StopNotices() override {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.sink = nullptr;
  }

  // A granted device is a physical controller.
  bool ReachesRealControllers() const override { return true; }

 private:
  Clock& clock_;  // the devices' waits (write answers, reads) run on it
};

void Tell(link::DeviceNotice::Kind kind, const std::string& name) {
  Hub& hub = TheHub();
  std::function<void(const link::DeviceNotice&)> sink;
  {
    std::lock_guard<std::mutex> lock(hub.mutex);
    sink = hub.sink;
  }
  if (!sink) return;
  link::DeviceNotice notice;
  notice.kind = kind;
  notice.interfaceName = name;
  sink(notice);
}

}  // namespace

std::unique_ptr<link::HidBackend> MakeWebHidBackend(Clock& clock) {
  return std::make_unique<WebHidBackend>(clock);
}

}  // namespace veltisp::web

using namespace veltisp::web;

extern "C" {

// The page has opened a controller (granted before, just granted, or plugged in again).
EMSCRIPTEN_KEEPALIVE void veltisp_hid_attached(int handle, const char* product) {
  Hub& hub = TheHub();
  auto attached = std::make_shared<Attached>();
  attached->handle = handle;
  attached->path = PathOf(handle);
  attached->product = product ? product : "";
  {
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.attached[handle] = attached;
  }
  veltisp::TraceLine("WebHID: controller attached: " + attached->path + " (" + attached->product + ")");
  // link::IsControllerArrival compares the name upper-cased with the match key.
  Tell(veltisp::link::DeviceNotice::Kind::Arrival, attached->path);
}

// The controller is gone (unplugged, or the person took the permission back).
EMSCRIPTEN_KEEPALIVE void veltisp_hid_detached(int handle) {
  Hub& hub = TheHub();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(hub.mutex);
    auto it = hub.attached.find(handle);
    if (it == hub.attached.end()) return;
    it->second->gone = true;
    path = it->second->path;
    hub.attached.erase(it);
    hub.changed.notify_all();
  }
  veltisp::TraceLine("WebHID: controller gone: " + path);
  Tell(veltisp::link::DeviceNotice::Kind::Removal, path);
}

// An input report of `len` bytes without its ID byte.
EMSCRIPTEN_KEEPALIVE void veltisp_hid_input(int handle, int reportId, const uint8_t* data, int len) {
  Hub& hub = TheHub();
  veltisp::link::Report report{};
  report[0] = static_cast<uint8_t>(reportId);
  std::memcpy(report.data() + 1, data, std::min<size_t>(static_cast<size_t>(len < 0 ? 0 : len), report.size() - 1));
  std::lock_guard<std::mutex> lock(hub.mutex);
  auto it = hub.attached.find(handle);
  if (it == hub.attached.end()) return;
  it->second->input.push_back(report);
  hub.changed.notify_all();
}

// The browser's answer to a report sent for `request` (0: nobody waits).
EMSCRIPTEN_KEEPALIVE void veltisp_hid_sent(int request, int ok) {
  if (request == 0) return;
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mutex);
  auto it = hub.sent.find(request);
  if (it == hub.sent.end()) return;  // the writer stopped waiting
  it->second = ok != 0;
  hub.changed.notify_all();
}

}  // extern "C"
