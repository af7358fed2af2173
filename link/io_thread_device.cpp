// A HidDevice that drives its handle from one I/O thread, so that callers' time-outs hold even
// where the system call blocks longer and cannot be cancelled.
//
// Each request carries a done signal (an eventfd, on Windows an event) that only its caller waits
// on (through the Clock); the I/O thread signals it when the request is done, and Shutdown()
// signals every waiting one. Everything the thread touches lives in State, which the thread
// co-owns.
#include "link/io_thread_device.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#ifdef _WIN32
#include "base/win32_text.h"
#endif

namespace veltisp::link {

namespace {

// Set once, waited on by one caller through its Clock. Made when the request is; Valid() is false
// when the system could not make it (errno or GetLastError() says why).
class DoneSignal {
 public:
#ifdef _WIN32
  // Manual reset: it stays set, like the eventfd, however often the caller looks.
  DoneSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~DoneSignal() {
    if (event_) CloseHandle(event_);
  }
  bool Valid() const { return event_ != nullptr; }
  void Set() const { SetEvent(event_); }
  // >0 set, 0 the time ran out, <0 the wait failed (the error in *error).
  int Wait(Clock& clock, uint32_t ms, int* error) const {
    const int r = clock.WaitHandle(event_, ms);
    if (r < 0) *error = static_cast<int>(GetLastError());
    return r;
  }

 private:
  HANDLE event_;
#else
  DoneSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~DoneSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  void Set() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  int Wait(Clock& clock, uint32_t ms, int* error) const {
    const int r = clock.PollFd(fd_, POLLIN, ms);
    if (r < 0) *error = errno;
    return r;
  }

 private:
  int fd_;
#endif
 public:
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;
};

struct Request {
  enum class Kind { Write, Read };
  explicit Request(Kind k) : kind(k) {}
  void Signal() const { doneSignal.Set(); }

  const Kind kind;
  uint8_t data[kReportSize] = {};  // the I/O thread's own copy: never the caller's buffer
  size_t len = 0;
  uint32_t wait_ms = 0;
  const DoneSignal doneSignal;
  // Guarded by State::mutex.
  bool started = false;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting
  IoResult result;
};

struct State {
  std::string path;
  std::unique_ptr<BlockingHidIo> io;  // used and released by the I/O thread only
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Request>> queue;
  std::shared_ptr<Request> running;
  std::deque<std::vector<uint8_t>> lateReports;  // input that came for a read nobody awaited
  bool shut = false;
};

void IoThread(std::shared_ptr<State> s) {
  for (;;) {
    std::shared_ptr<Request> req;
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->wake.wait(lock, [&] { return s->shut || !s->queue.empty(); });
      if (s->shut) break;
      req = s->queue.front();
      s->queue.pop_front();
      req->started = true;
      s->running = req;
    }
    const IoResult r = req->kind == Request::Kind::Write
                           ? s->io->Write(req->data, req->len)
                           : s->io->Read(req->data, sizeof req->data, req->wait_ms);
    std::lock_guard<std::mutex> lock(s->mutex);
    req->result = r;
    req->done = true;
    s->running.reset();
    req->Signal();
    if (req->abandoned && req->kind == Request::Kind::Read && r.status == IoStatus::Ok &&
        r.bytes > 0) {
      // A report for a reader who gave up: the next queued read gets it at once, or else the
      // next call to Read.
      const size_t n = std::min(r.bytes, sizeof req->data);
      if (!s->queue.empty() && s->queue.front()->kind == Request::Kind::Read) {
        std::shared_ptr<Request> next = s->queue.front();
        s->queue.pop_front();
        std::memcpy(next->data, req->data, n);
        next->result = {IoStatus::Ok, n, 0};
        next->started = next->done = true;
        next->Signal();
      } else {
        s->lateReports.emplace_back(req->data, req->data + n);
      }
    }
  }
  s->io.reset();  // releases the handle, now that nothing runs on it
}

class IoThreadDevice final : public HidDevice {
 public:
  IoThreadDevice(Clock& clock, std::string path, std::unique_ptr<BlockingHidIo> io,
                 std::unique_ptr<HangUpWatch> watch)
      : clock_(clock), state_(std::make_shared<State>()), watch_(std::move(watch)) {
    state_->path = std::move(path);
    state_->io = std::move(io);
    // Detached: it may have to sit out a call the system holds; it releases the handle itself.
    std::thread(IoThread, state_).detach();
  }
  ~IoThreadDevice() override { Shutdown(); }

  const std::string& Path() const override { return state_->path; }

  IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) override {
    auto req = std::make_shared<Request>(Request::Kind::Write);
    req->len = std::min(len, sizeof req->data);
    std::memcpy(req->data, report, req->len);
    if (!req->doneSignal.Valid()) return SignalFailure();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->shut) return {IoStatus::Gone, 0, ECANCELED};
      QueueLocked(req);
    }
    return Remember(Await(req, timeout_ms));
  }

  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    auto req = std::make_shared<Request>(Request::Kind::Read);
    req->wait_ms = wait_ms;
    if (!req->doneSignal.Valid()) return SignalFailure();
    {
      // One look under the lock both for a late report and to queue the read: the I/O thread
      // hands a late report to a queued read, or else keeps it, so it cannot fall between them.
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->shut) return {IoStatus::Gone, 0, ECANCELED};
      if (!state_->lateReports.empty()) {
        const std::vector<uint8_t>& late = state_->lateReports.front();
        const size_t n = std::min(cap, late.size());
        std::memcpy(buf, late.data(), n);
        state_->lateReports.pop_front();
        return {IoStatus::Ok, n, 0};
      }
      QueueLocked(req);
    }
    const IoResult r = Remember(Await(req, wait_ms));
    // `done` was seen under the mutex, after the I/O thread had filled the request's buffer.
    if (r.status == IoStatus::Ok)
      std::memcpy(buf, req->data, std::min({cap, r.bytes, kReportSize}));
    return r;
  }

  bool HungUp() override {
    if (gone_.load(std::memory_order_acquire)) return true;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->shut) return true;
    }
    return watch_ && watch_->HungUp();
  }

  void WatchHangUp(std::function<void()> lost) override {
    if (watch_) watch_->Start(std::move(lost));
  }

  void Shutdown() override {
    if (watch_) watch_->Stop();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->shut) return;
    state_->shut = true;
    for (auto& req : state_->queue) req->Signal();
    if (state_->running) state_->running->Signal();
    state_->wake.notify_all();
  }

 private:
  static IoResult SignalFailure() {
#ifdef _WIN32
    const DWORD error = GetLastError();
    return {IoStatus::Failed, 0, static_cast<int>(error), WindowsErrorText(error)};
#else
    return {IoStatus::Failed, 0, errno};
#endif
  }

  // A device the system called gone stays gone, whatever its watch says later.
  IoResult Remember(IoResult r) {
    if (r.status == IoStatus::Gone && r.error != ECANCELED) gone_.store(true, std::memory_order_release);
    return r;
  }

  // The caller holds state_->mutex.
  void QueueLocked(const std::shared_ptr<Request>& req) {
    state_->queue.push_back(req);
    state_->wake.notify_one();
  }

  // Waits for the queued `req` at most `wait_ms` on the clock.
  IoResult Await(const std::shared_ptr<Request>& req, uint32_t wait_ms) {
    const uint32_t start = clock_.TickMs();
    for (;;) {
      const uint32_t elapsed = clock_.TickMs() - start;
      const uint32_t left = elapsed >= wait_ms ? 0 : wait_ms - elapsed;
      int pollError = 0;
      const int polled = req->doneSignal.Wait(clock_, left, &pollError);
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (req->done) return req->result;
      if (state_->shut) {
        req->abandoned = true;
        return {IoStatus::Gone, 0, ECANCELED};
      }
      if (polled < 0 || clock_.TickMs() - start >= wait_ms) {
        req->abandoned = true;
        if (!req->started) std::erase(state_->queue, req);
        if (polled < 0) return {IoStatus::Failed, 0, pollError};
        return {IoStatus::TimedOut, 0, 0};
      }
    }
  }

  Clock& clock_;
  std::shared_ptr<State> state_;
  const std::unique_ptr<HangUpWatch> watch_;
  std::atomic<bool> gone_{false};
};

}  // namespace

std::shared_ptr<HidDevice> MakeIoThreadDevice(Clock& clock, std::string path,
                                              std::unique_ptr<BlockingHidIo> io,
                                              std::unique_ptr<HangUpWatch> watch) {
  return std::make_shared<IoThreadDevice>(clock, std::move(path), std::move(io), std::move(watch));
}

}  // namespace veltisp::link
