#include "app/shell/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvane {

namespace {
const QByteArray kActivate = "activate\n";
// A later copy asks this often while the first one has the lock but does not listen yet.
constexpr int kConnectRetryMs = 50;
} // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent), folder_(folder) {
  QDir().mkpath(folder_);
  const int fd =
      ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A lock that cannot even be opened would stop every launch: the copy runs unguarded.
  if (fd < 0) {
    qWarning("single instance: cannot open \"%s\"", qPrintable(lockPath()));
    first_ = true;
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  lockFd_ = fd;
  first_ = true;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket file left there is a killed copy's.
  QLocalServer::removeServer(socketPath());
  if (!server_->listen(socketPath())) {
    qWarning("single instance: cannot listen on \"%s\": %s", qPrintable(socketPath()),
             qPrintable(server_->errorString()));
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (peer->readAll().contains(kActivate)) emit activationRequested();
      });
    }
  });
}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::runtimeFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockPath() const { return QDir(folder_).filePath("orvane-desktop.lock"); }

QString SingleInstance::socketPath() const {
  return QDir(folder_).filePath("orvane-desktop.socket");
}

bool SingleInstance::activateFirst(int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  for (;;) {
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) break;
    if (deadline.hasExpired()) return false;
    QThread::msleep(kConnectRetryMs);
  }
  socket.write(kActivate);
  const bool sent = socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
  socket.disconnectFromServer();
  return sent;
}

} // namespace orvane
