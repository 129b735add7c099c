// The application's updater. This platform has no update feed, so it can never check: its
// can-check flag stays false and the "Check for Updates…" command stays disabled.
#pragma once

#include <QObject>

namespace orvane {

class SoftwareUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
  explicit SoftwareUpdater(QObject* parent = nullptr);
  // Started at launch; nothing to schedule without a feed.
  void start() {}
  bool canCheckForUpdates() const { return false; }
  // Would show the updater's own window; without a feed there is nothing to check.
  void checkForUpdates() {}

signals:
  void canCheckForUpdatesChanged();
};

} // namespace orvane
