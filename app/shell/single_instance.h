// One copy of the program per settings file: the first launch holds a lock beside the settings
// and listens beside it; a later launch finds the lock held, asks the first copy to bring its
// window forward, waits for its answer and ends. The lock is the kernel's (flock), so it goes
// with the process however that ends: a killed copy never blocks the next launch. The lock sits
// in the settings' own folder, so every copy that would write those settings meets the same
// guard, whatever its runtime folder or working directory; the socket sits there too wherever
// that folder takes one.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QLocalServer;

namespace orvane {

class SingleInstance : public QObject {
  Q_OBJECT
public:
  // Takes the lock beside `settingsPath` (its folder made if missing) when no other copy holds
  // it.
  explicit SingleInstance(const QString& settingsPath, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Whether this copy holds the lock: it runs, and hears later launches.
  bool isFirst() const { return first_; }
  // Why neither this copy nor another could be found holding the lock (it could not be made,
  // opened or taken): this copy must not run, since nothing would keep a second one off the same
  // settings. None when the lock was taken, here or by another copy.
  const std::optional<QString>& failure() const { return failure_; }
  QString lockPath() const;

  // From a later copy: asks the first one to come forward and waits for it to say it did. False
  // when it could not be reached or did not answer within `timeoutMs`.
  bool activateFirst(int timeoutMs);

signals:
  // A later launch asked for the window.
  void activationRequested();

private:
  // Where the first copy listens: beside the settings, or where that folder takes no socket
  // (read-only, or its path too long for one), in the runtime folder under the lock's identity.
  QStringList socketPaths() const;
  void listen();

  QString folder_;
  QString fileName_;
  QString lockIdentity_; // the lock file's device and inode
  bool first_ = false;
  std::optional<QString> failure_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

} // namespace orvane
