// The LAN address the connect hint shows, looked up when the hint appears and every 15 s
// while it is shown; the last address found stays while no lookup runs.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

namespace orvane {

class LocalAddressWatch : public QObject {
  Q_OBJECT
public:
  using Lookup = std::function<std::optional<QString>()>;
  explicit LocalAddressWatch(Lookup lookup, QObject* parent = nullptr);

  // Looks up at once, then every 15 s until `stop`.
  void start();
  void stop();
  const std::optional<QString>& address() const { return address_; }

signals:
  void addressChanged();

private:
  void refresh();

  Lookup lookup_;
  QTimer timer_;
  std::optional<QString> address_;
};

} // namespace orvane
