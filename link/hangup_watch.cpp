// A device's hang-up, polled on a descriptor of its own; see hangup_watch.h.
#include "link/hangup_watch.h"

#ifdef _WIN32

namespace veltisp::link {

struct HangUpWatch::Shared {};
HangUpWatch::HangUpWatch(int) : shared_(std::make_shared<Shared>()) {}
HangUpWatch::~HangUpWatch() = default;
bool HangUpWatch::CanWatch() const { return false; }
bool HangUpWatch::HungUp() const { return false; }
void HangUpWatch::Start(std::function<void()>) {}
void HangUpWatch::Stop() {}

}  // namespace veltisp::link

#else

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace veltisp::link {

namespace {

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;

}  // namespace

// Shared by the watch and its thread, so the thread never polls a closed descriptor. The device's
// descriptor is closed as soon as nothing watches it any more: a hidraw node's number stays taken
// while anyone holds it open, and a controller plugged in again should get the same one.
struct HangUpWatch::Shared {
  explicit Shared(int f) : fd(f), stopFd(f >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
  ~Shared() {
    CloseLocked();
    if (stopFd >= 0) ::close(stopFd);
  }
  void CloseLocked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::mutex mutex;
  int fd;                      // guarded by mutex once the thread runs; -1 once closed
  const int stopFd;
  std::function<void()> lost;  // guarded by mutex; cleared by Stop
  bool started = false;        // guarded by mutex
  bool stopped = false;        // guarded by mutex
  bool hungUp = false;         // guarded by mutex: the thread saw it
};

HangUpWatch::HangUpWatch(int fd) : shared_(std::make_shared<Shared>(fd)) {}

HangUpWatch::~HangUpWatch() { Stop(); }

bool HangUpWatch::CanWatch() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->fd >= 0 || shared_->hungUp;
}

bool HangUpWatch::HungUp() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->hungUp) return true;
  if (shared_->fd < 0) return false;
  pollfd p{shared_->fd, 0, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & kGone) != 0;
  }
}

void HangUpWatch::Start(std::function<void()> lost) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->fd < 0 || shared_->stopFd < 0 || shared_->started || shared_->stopped) return;
    shared_->started = true;
    shared_->lost = std::move(lost);
    fd = shared_->fd;
  }
  // Detached: it holds what it polls, closes the device's descriptor when it is done, and Stop()
  // wakes it. Until then only this thread closes that descriptor, so it may poll it unlocked.
  std::thread([s = shared_, fd] {
    pollfd fds[2] = {{fd, 0, 0}, {s->stopFd, POLLIN, 0}};
    bool gone = false;
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & kGone) != 0) {
        gone = true;
        break;
      }
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    s->hungUp = gone;
    if (gone && !s->stopped && s->lost) {
      std::function<void()> lost = std::move(s->lost);
      s->lost = nullptr;
      lost();
    }
    s->CloseLocked();
  }).detach();
}

void HangUpWatch::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stopped) return;
  shared_->stopped = true;
  shared_->lost = nullptr;
  if (!shared_->started) {
    shared_->CloseLocked();
  } else if (shared_->stopFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(shared_->stopFd, &one, sizeof one);
  }
}

}  // namespace veltisp::link

#endif
