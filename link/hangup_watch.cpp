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

// Shared by the watch and its thread, so the thread never polls a closed descriptor.
struct HangUpWatch::Shared {
  explicit Shared(int f) : fd(f), stopFd(f >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
  ~Shared() {
    if (fd >= 0) ::close(fd);
    if (stopFd >= 0) ::close(stopFd);
  }
  const int fd;
  const int stopFd;
  std::mutex mutex;
  std::function<void()> lost;  // guarded by mutex; cleared by Stop
  bool started = false;        // guarded by mutex
  bool stopped = false;        // guarded by mutex
};

HangUpWatch::HangUpWatch(int fd) : shared_(std::make_shared<Shared>(fd)) {}

HangUpWatch::~HangUpWatch() { Stop(); }

bool HangUpWatch::CanWatch() const { return shared_->fd >= 0; }

bool HangUpWatch::HungUp() const {
  if (shared_->fd < 0) return false;
  pollfd p{shared_->fd, 0, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & kGone) != 0;
  }
}

void HangUpWatch::Start(std::function<void()> lost) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->fd < 0 || shared_->stopFd < 0 || shared_->started || shared_->stopped) return;
    shared_->started = true;
    shared_->lost = std::move(lost);
  }
  // Detached: it holds what it polls, and Stop() wakes it.
  std::thread([s = shared_] {
    pollfd fds[2] = {{s->fd, 0, 0}, {s->stopFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & kGone) != 0) break;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->stopped || !s->lost) return;
    std::function<void()> lost = std::move(s->lost);
    s->lost = nullptr;
    lost();
  }).detach();
}

void HangUpWatch::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stopped) return;
  shared_->stopped = true;
  shared_->lost = nullptr;
  if (shared_->stopFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(shared_->stopFd, &one, sizeof one);
  }
}

}  // namespace veltisp::link

#endif
