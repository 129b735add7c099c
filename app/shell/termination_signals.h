// SIGTERM and SIGINT as a Qt signal on the main thread. The handler only writes the signal's
// number into a pipe; a socket notifier reads it in the event loop, where the engine may be
// stopped. The signals keep a real handler: an ignored signal would never reach us here.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace orvane {

class TerminationSignals : public QObject {
  Q_OBJECT
public:
  // Installs the handlers for SIGTERM, then SIGINT. One instance per process.
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

signals:
  void received(int signal);

private:
  void drain();

  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

} // namespace orvane
