#include "app/shell/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {
const QByteArray kActivate = "activate\n";
// The first copy's word that its window came forward.
const QByteArray kActivated = "activated\n";
// A later copy asks this often while the first one has the lock but does not listen yet.
constexpr int kConnectRetryMs = 50;

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }
} // namespace

SingleInstance::SingleInstance(const QString& settingsPath, QObject* parent)
    : QObject(parent), folder_(QFileInfo(settingsPath).absolutePath()),
      fileName_(QFileInfo(settingsPath).fileName()) {
  QDir().mkpath(folder_);
  const QByteArray path = QFile::encodeName(lockPath());
  // Never blocking on what another program put there, and no further than a regular file.
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.constData(), O_RDWR | O_CREAT | kFlags, 0600);
  // A settings folder that is read-only (so no copy can save) still has its lock from earlier
  // runs; a read-only descriptor takes it just as well. Without one, the first refusal says why.
  const int refusal = errno;
  if (fd < 0 && (refusal == EROFS || refusal == EACCES))
    fd = ::open(path.constData(), O_RDONLY | kFlags);
  if (fd < 0) {
    failure_ = systemError(errno == ENOENT ? refusal : errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    failure_ = QStringLiteral("it is not a regular file");
    return;
  }
  lockIdentity_ =
      QStringLiteral("%1-%2").arg(quint64(st.st_dev), 0, 16).arg(quint64(st.st_ino), 0, 16);
  int taken = -1;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) failure_ = systemError(error);
    return;
  }
  lockFd_ = fd;
  first_ = true;
  listen();
}

void SingleInstance::listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  for (const QString& socket : socketPaths()) {
    // The lock is ours, so a socket there is a killed copy's; anything else is left alone.
    struct stat st {};
    if (::lstat(QFile::encodeName(socket).constData(), &st) == 0 && S_ISSOCK(st.st_mode))
      QLocalServer::removeServer(socket);
    if (server_->listen(socket)) break;
    qWarning("single instance: cannot listen on \"%s\": %s", qPrintable(socket),
             qPrintable(server_->errorString()));
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (!peer->readAll().contains(kActivate)) return;
        emit activationRequested();
        peer->write(kActivated);
      });
    }
  });
}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::lockPath() const {
  return QDir(folder_).filePath(u'.' + fileName_ + QStringLiteral(".orvane-lock"));
}

QStringList SingleInstance::socketPaths() const {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  QStringList paths{QDir(folder_).filePath(u'.' + fileName_ + QStringLiteral(".orvane-socket"))};
  if (!runtime.isEmpty())
    paths << QDir(runtime).filePath(QStringLiteral("orvane-desktop-%1.socket").arg(lockIdentity_));
  return paths;
}

bool SingleInstance::activateFirst(int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  auto left = [&deadline] { return static_cast<int>(deadline.remainingTime()); };
  QLocalSocket socket;
  const QStringList candidates = socketPaths();
  for (;;) {
    bool connected = false;
    for (const QString& candidate : candidates) {
      socket.connectToServer(candidate);
      connected = socket.waitForConnected(left());
      if (connected) break;
    }
    if (connected) break;
    if (deadline.hasExpired()) return false;
    QThread::msleep(kConnectRetryMs);
  }
  socket.write(kActivate);
  if (!socket.waitForBytesWritten(left())) return false;
  QByteArray answer;
  while (!answer.contains(kActivated)) {
    if (deadline.hasExpired() || !socket.waitForReadyRead(left())) return false;
    answer += socket.readAll();
  }
  socket.disconnectFromServer();
  return true;
}

} // namespace orvane
