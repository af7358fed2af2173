// Several controllers updated at once: one session (driver, link and worker) per controller, all on
// one backend and one user-interface thread. veltisp-cli's update --all and station run on it.
//
// A controller is updated at most once while it stays plugged in: after its update it is
// remembered until its removal notice, so a station updates a controller again only when it has
// been unplugged and plugged back in. A failing or vanishing controller ends only its own update.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/session/session.h"
#include "link/hid.h"

namespace veltisp {
class Clock;
}

namespace veltisp::app {

struct FleetResult {
  link::DeviceInfo controller;  // path and serial among it
  UpdateOutcome outcome;
  double seconds = 0;  // from the start of its update to its ending
  // Its update's capture in the state folder (kept_captures.h), by the name it has once the
  // update's session has closed; empty when none was kept.
  std::string keptCapture;
};

class Fleet {
 public:
  // `backend` and `clock` must outlive the fleet; `post` keeps the contract in ui_poster.h.
  Fleet(link::HidBackend& backend, Clock& clock, UiPoster post);
  // Stops the notices and shuts every session down (a running update ends at once, without the
  // closing packet: InterruptAll first to let go of the controllers properly).
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // What the host hears, all on the user-interface thread.
  std::function<void(const link::DeviceInfo&)> onSeen;     // a controller to update, before connecting
  std::function<void(const link::DeviceInfo&)> onStarted;  // its update command is placed
  std::function<void(const link::DeviceInfo&, int percent)> onProgress;
  // The update has had no report for a while and waits at most `waitLeftMs` longer; 0 when
  // reports come again.
  // `started`: the first notice of this wait; later ones count the seconds down.
  std::function<void(const link::DeviceInfo&, uint32_t waitLeftMs, bool started)> onWaiting;
  std::function<void(const FleetResult&)> onEnded;  // once for every update started
  std::function<void()> onArrival;                  // a controller may have been plugged in
  // A controller being updated, or updated since it was plugged in, was unplugged: its path.
  std::function<void(const std::string& path)> onUnplugged;

  // Follows the backend's device notices: a removal ends the update on that controller at once
  // and forgets it, an arrival calls onArrival. False when the backend gives no notices.
  bool WatchNotices();
  // Where the notices come from (HidBackend::StartNotices), once WatchNotices has run.
  const std::string& NoticeSource() const { return noticeSource_; }
  // Starts updating every attached controller that is neither being updated nor updated since it
  // was plugged in; answers how many it started. One that cannot be connected to ends at once,
  // as a failure.
  size_t StartAll();
  size_t Running() const { return running_.size(); }
  // Ends every running update as a failure, with the closing packet (Ctrl+C).
  void InterruptAll();
  // Lets a build with test firmware write it into real controllers (--allow-test-firmware).
  void SetTestFirmwareAllowed(bool allowed) { allowTestFirmware_ = allowed; }
  // Keeps each update's capture in `folder` (kept_captures.h); empty keeps none.
  void KeepCapturesIn(std::string folder) { captureFolder_ = std::move(folder); }
  // The image every update writes and its block check table, both outliving the fleet; the
  // built-in one by default (CVeltISPDlg::SetImage).
  void SetImage(const btflash::LodLines* image, const std::vector<uint32_t>* blockChecks) {
    image_ = image;
    blockChecks_ = blockChecks;
  }

 private:
  struct Update {
    link::DeviceInfo controller;
    std::unique_ptr<Session> session;
    uint32_t startMs = 0;
    bool unplugged = false;  // its removal came first: not remembered as updated
    bool ended = false;
  };
  void Start(const link::DeviceInfo& controller);
  void OnEvent(const std::string& path, const DriverEvent& event);
  void OnNotice(const link::DeviceNotice& notice);
  void End(Update& update, UpdateOutcome outcome);

  link::HidBackend& backend_;
  Clock& clock_;
  UiPoster post_;
  std::map<std::string, Update> running_;  // by path
  std::set<std::string> updated_;          // paths updated and not unplugged since
  bool watching_ = false;
  std::string noticeSource_;
  bool allowTestFirmware_ = false;
  std::string captureFolder_;
  const btflash::LodLines* image_ = nullptr;
  const std::vector<uint32_t>* blockChecks_ = nullptr;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace veltisp::app
