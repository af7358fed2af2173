// A HidDevice that drives its handle from one I/O thread, so that callers' time-outs hold even
// where the system call blocks longer and cannot be cancelled.
//
// Each request carries an eventfd that only its caller polls (through the Clock); the I/O thread
// signals it when the request is done, and Shutdown() signals every waiting one. Everything the
// thread touches lives in State, which the thread co-owns.
#include "link/io_thread_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace veltisp::link {

namespace {

struct Request {
  enum class Kind { Write, Read };
  explicit Request(Kind k) : kind(k), doneFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Request() {
    if (doneFd >= 0) ::close(doneFd);
  }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(doneFd, &one, sizeof one);
  }

  const Kind kind;
  uint8_t data[kReportSize] = {};  // the I/O thread's own copy: never the caller's buffer
  size_t len = 0;
  uint32_t wait_ms = 0;
  const int doneFd;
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
  IoThreadDevice(Clock& clock, std::string path, std::unique_ptr<BlockingHidIo> io)
      : clock_(clock), state_(std::make_shared<State>()) {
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
    return Submit(req, timeout_ms);
  }

  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->shut) return {IoStatus::Gone, 0, ECANCELED};
      if (!state_->lateReports.empty()) {
        const std::vector<uint8_t>& late = state_->lateReports.front();
        const size_t n = std::min(cap, late.size());
        std::memcpy(buf, late.data(), n);
        state_->lateReports.pop_front();
        return {IoStatus::Ok, n, 0};
      }
    }
    auto req = std::make_shared<Request>(Request::Kind::Read);
    req->wait_ms = wait_ms;
    const IoResult r = Submit(req, wait_ms);
    // `done` was seen under the mutex, after the I/O thread had filled the request's buffer.
    if (r.status == IoStatus::Ok)
      std::memcpy(buf, req->data, std::min({cap, r.bytes, kReportSize}));
    return r;
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->shut) return;
    state_->shut = true;
    for (auto& req : state_->queue) req->Signal();
    if (state_->running) state_->running->Signal();
    state_->wake.notify_all();
  }

 private:
  // Queues `req` and waits for it at most `wait_ms` on the clock.
  IoResult Submit(const std::shared_ptr<Request>& req, uint32_t wait_ms) {
    if (req->doneFd < 0) return {IoStatus::Failed, 0, errno};
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->shut) return {IoStatus::Gone, 0, ECANCELED};
      state_->queue.push_back(req);
      state_->wake.notify_one();
    }
    const uint32_t start = clock_.TickMs();
    for (;;) {
      const uint32_t elapsed = clock_.TickMs() - start;
      const uint32_t left = elapsed >= wait_ms ? 0 : wait_ms - elapsed;
      const int polled = clock_.PollFd(req->doneFd, POLLIN, left);
      const int pollError = errno;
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
};

}  // namespace

std::shared_ptr<HidDevice> MakeIoThreadDevice(Clock& clock, std::string path,
                                              std::unique_ptr<BlockingHidIo> io) {
  return std::make_shared<IoThreadDevice>(clock, std::move(path), std::move(io));
}

}  // namespace veltisp::link
