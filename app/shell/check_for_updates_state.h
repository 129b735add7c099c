// Whether "Check for Updates…" is enabled: the updater's can-check flag, read again on the
// main thread after every report of a change, and once at the start.
#pragma once

#include <QObject>

namespace orvane {

class SoftwareUpdater;

class CheckForUpdatesState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
public:
  explicit CheckForUpdatesState(SoftwareUpdater& updater, QObject* parent = nullptr);
  bool canCheck() const { return canCheck_; }

signals:
  void canCheckChanged();

private:
  void scheduleUpdate();
  void updateCanCheck();

  SoftwareUpdater& updater_;
  bool canCheck_ = false;
};

} // namespace orvane
