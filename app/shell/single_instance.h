// One copy of the program per account: the first launch holds a lock in the user's runtime
// folder and listens beside it; a later launch finds the lock held, asks the first copy to
// bring its window forward and ends. The lock is the kernel's (flock), so it goes with the
// process however that ends: a killed copy never blocks the next launch.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace orvane {

class SingleInstance : public QObject {
  Q_OBJECT
public:
  // Takes the lock in `folder` (made if missing) when no other copy holds it.
  explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // The user's runtime folder, where the lock and the socket live.
  static QString runtimeFolder();

  // Whether this copy holds the lock: it runs, and hears later launches.
  bool isFirst() const { return first_; }
  // From a later copy: asks the first one to come forward. False when it could not be told
  // (it is still starting, or hangs); this copy ends all the same.
  bool activateFirst(int timeoutMs);

signals:
  // A later launch asked for the window.
  void activationRequested();

private:
  QString lockPath() const;
  QString socketPath() const;

  QString folder_;
  bool first_ = false;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

} // namespace orvane
