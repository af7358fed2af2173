// Notices made by looking; see looking_notices.h.
#include "link/looking_notices.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "link/discovery.h"

namespace veltisp::link {
namespace {

// Passes every backend call through to the wrapped backend and adds a polling thread for when that
// backend's StartNotices answers with an empty source. The thread compares successive sets of
// controller paths and hands the differences to the sink; mutex_ and wake_ serve only to end its
// wait early.
class LookingBackend final : public HidBackend {
 public:
  LookingBackend(std::unique_ptr<HidBackend> inner, uint32_t intervalMs)
      : inner_(std::move(inner)), interval_(intervalMs) {}
  // The thread uses this object's members, so it must be joined before they are destroyed.
  ~LookingBackend() override { StopNotices(); }

  std::vector<DeviceInfo> Enumerate() override { return inner_->Enumerate(); }
  std::shared_ptr<HidDevice> Open(const std::string& path, OpenFailure* failure) override {
    return inner_->Open(path, failure);
  }
  std::string ArrivalMatchKey() const override { return inner_->ArrivalMatchKey(); }
  bool ReachesRealControllers() const override { return inner_->ReachesRealControllers(); }

  std::string StartNotices(std::function<void(const DeviceNotice&)> sink) override {
    StopNotices();
    std::string source = inner_->StartNotices(sink);
    if (!source.empty()) return source;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An earlier stop leaves this true, which would end the new thread at its first wait.
      stop_ = false;
    }
    // The first set is taken on the caller's thread, before the new one runs: controllers already
    // attached cause no arrival notice.
    thread_ = std::thread([this, sink = std::move(sink), seen = Controllers()]() mutable { Look(sink, seen); });
    return std::string(kLookingNoticeSource);
  }

  void StopNotices() override {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      wake_.notify_all();
      // Waits for a look in progress, sink calls included, so the sink must not call StopNotices
      // from the looking thread.
      thread_.join();
    }
    inner_->StopNotices();
  }

 private:
  std::set<std::string> Controllers() {
    std::set<std::string> paths;
    for (const DeviceInfo& info : ListControllers(*inner_)) paths.insert(info.path);
    return paths;
  }

  // The looking thread: one look per interval until StopNotices.
  void Look(const std::function<void(const DeviceNotice&)>& sink, std::set<std::string> seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The predicate is tested before sleeping, so a stop set during a look is not missed.
      if (wake_.wait_for(lock, std::chrono::milliseconds(interval_), [&] { return stop_; })) return;
      // Listing and the sink run unlocked, so StopNotices can set stop_ meanwhile.
      lock.unlock();
      const std::set<std::string> now = Controllers();
      // Removals go first: from {A, B} to {B, C} the sink hears A removed, then C arrived. A path
      // that goes and returns between two looks yields nothing.
      for (const std::string& path : seen)
        if (!now.count(path)) sink({DeviceNotice::Kind::Removal, path});
      // The arrival's name carries the backend's key, as the system's notices do.
      for (const std::string& path : now)
        if (!seen.count(path)) sink({DeviceNotice::Kind::Arrival, path + " " + inner_->ArrivalMatchKey()});
      seen = now;
      lock.lock();
    }
  }

  std::unique_ptr<HidBackend> inner_;
  const uint32_t interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HidBackend> WithLookingNotices(std::unique_ptr<HidBackend> inner, uint32_t intervalMs) {
  if (!inner) return inner;
  return std::make_unique<LookingBackend>(std::move(inner), intervalMs);
}

}  // namespace veltisp::link
