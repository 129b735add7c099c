#include "app/shell/check_for_updates_state.h"

#include "app/shell/software_updater.h"

#include <QMetaObject>

namespace orvane {

CheckForUpdatesState::CheckForUpdatesState(SoftwareUpdater& updater, QObject* parent)
    : QObject(parent), updater_(updater) {
  connect(&updater_, &SoftwareUpdater::canCheckForUpdatesChanged, this,
          &CheckForUpdatesState::scheduleUpdate, Qt::DirectConnection);
  scheduleUpdate();
}

// A report may come from any thread; the flag is written on the main thread only, and
// the receiver's lifetime guards the queued call.
void CheckForUpdatesState::scheduleUpdate() {
  QMetaObject::invokeMethod(this, &CheckForUpdatesState::updateCanCheck, Qt::QueuedConnection);
}

void CheckForUpdatesState::updateCanCheck() {
  canCheck_ = updater_.canCheckForUpdates();
  emit canCheckChanged();
}

} // namespace orvane
