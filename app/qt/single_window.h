// One window per user: two windows would write one log in turns and both reach for the same
// controller. The first start holds a lock in the user's runtime folder and listens on a local
// socket beside it; a later start finds the lock taken, asks the holder to come to the front and
// ends. A lock left by a program that died is taken over.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QString>

#include <functional>
#include <memory>

namespace veltisp::qt {

class SingleWindow {
 public:
  enum class Claim {
    kFirst,    // this process is the window of the user's session
    kRaised,   // another one is, and it came to the front
    kNoAnswer  // another one holds the lock but did not answer the call
  };

  // `folder`: the user's runtime folder, private to the user.
  explicit SingleWindow(const QString& folder);
  ~SingleWindow();
  SingleWindow(const SingleWindow&) = delete;
  SingleWindow& operator=(const SingleWindow&) = delete;

  // Takes the lock, or calls whoever holds it. When the lock can be neither taken nor found held
  // (a folder that cannot be written), the window goes on alone: kFirst.
  Claim Take();
  // The process id of the holder, as its lock file names it (0 when unknown).
  qint64 HolderPid() const { return holderPid_; }

  // On the first: `comeForward` runs whenever a later start calls. Returns false (and says why
  // in `why`) when the socket cannot be opened; the window works on, only not reachable.
  bool Listen(std::function<void()> comeForward, QString* why);

 private:
  QString socketPath_;
  QLockFile lock_;
  std::unique_ptr<QLocalServer> server_;
  qint64 holderPid_ = 0;
};

}  // namespace veltisp::qt
