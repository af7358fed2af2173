#include "app/qt/single_window.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

namespace veltisp::qt {
namespace {

// The word a later start sends, and the holder's answer once its window is in front.
constexpr char kCall[] = "come-forward\n";
constexpr char kAnswer[] = "ok\n";

// How long a later start keeps calling: the holder takes the lock a moment before it listens.
constexpr int kCallForMs = 3000;

}  // namespace

SingleWindow::SingleWindow(const QString& folder)
    : socketPath_(folder + QStringLiteral("/veltisp-window.socket")),
      lock_(folder + QStringLiteral("/veltisp-window.lock")) {
  // Held for the program's whole life, however long: only a dead holder's lock is taken over.
  lock_.setStaleLockTime(0);
}

SingleWindow::~SingleWindow() {
  if (server_) server_->close();
}

SingleWindow::Claim SingleWindow::Take() {
  if (lock_.tryLock(0)) {
    holderPid_ = QCoreApplication::applicationPid();
    return Claim::kFirst;
  }
  if (lock_.error() != QLockFile::LockFailedError) return Claim::kFirst;
  QString host, app;
  lock_.getLockInfo(&holderPid_, &host, &app);

  const QDeadlineTimer deadline(kCallForMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      socket.write(kCall);
      socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
      QByteArray answer;
      while (!answer.contains('\n') && !deadline.hasExpired() &&
             socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
        answer += socket.readAll();
      return answer == kAnswer ? Claim::kRaised : Claim::kNoAnswer;
    }
    QThread::msleep(100);
  }
  return Claim::kNoAnswer;
}

bool SingleWindow::Listen(std::function<void()> comeForward, QString* why) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket left by a holder that died is in the way; the lock says nobody else uses it.
  QLocalServer::removeServer(socketPath_);
  if (!server_->listen(socketPath_)) {
    if (why) *why = server_->errorString();
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                   [this, comeForward = std::move(comeForward)] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, comeForward] {
        if (!socket->canReadLine()) return;
        if (socket->readLine() != kCall) {
          socket->disconnectFromServer();
          return;
        }
        comeForward();
        socket->write(kAnswer);
        socket->flush();
        socket->disconnectFromServer();
      });
    }
  });
  return true;
}

}  // namespace veltisp::qt
