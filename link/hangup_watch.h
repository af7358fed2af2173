// The hang-up of one opened device, as the system reports it on a descriptor of its own: hidraw
// answers POLLHUP/POLLERR once its device is gone, a socket once its peer has closed.
//
// It is what lets the link say by itself whether a device it opened is still the same device,
// independent of device notices (there may be none: a container, the inotify instances all
// taken, a udev monitor that hears nothing) and of any thread that would otherwise have to catch
// up first. The descriptor is polled with no events, so it never takes a report that a reader is
// waiting for. On Windows there is no such descriptor: a watch there watches nothing.
#pragma once

#include <functional>
#include <memory>

namespace veltisp::link {

class HangUpWatch {
 public:
  // Takes `fd` (a descriptor of the device's own, or a dup of its handle's), closed when the last
  // user lets go. With -1 there is nothing to watch: HungUp() answers false and Start() does
  // nothing.
  explicit HangUpWatch(int fd);
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  bool CanWatch() const;
  // The system says the device is gone now (one poll without waiting). Any thread.
  bool HungUp() const;
  // Calls `lost` once, from a thread of its own that blocks in poll, when the device hangs up.
  // Once only; later calls do nothing.
  void Start(std::function<void()> lost);
  // Ends the watch and lets go of the descriptor (at once, or as soon as the watch's thread has
  // woken): `lost` is not called after this returns (a call in progress is waited for). After it,
  // HungUp() answers what the watch saw. Idempotent; the destructor calls it.
  void Stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltisp::link
