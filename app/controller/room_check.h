// The room check: the engine plays a chirp through the room speaker and each phone says whether
// it heard it. Started by the user, then the engine is asked every 0.2 s until it is done. Each
// property notifies only when its value changes. Main thread only.
#pragma once

#include "app/controller/engine_api.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace orvane {

class EngineSettings;

class RoomCheck : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(QList<orvane::RoomCheck::Result> results READ results NOTIFY resultsChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)

public:
  // One phone's result of the last check.
  struct Result {
    quint32 peerID = 0;
    QString name;
    double peak = 0;
    bool heard = false;
    bool operator==(const Result&) const = default;
  };
  // The name of a listed device, none for a device not listed.
  using DeviceName = std::function<std::optional<QString>(const QString& uid)>;

  // `api` and `engine` outlive the check.
  RoomCheck(const EngineApi& api, kp_engine* engine, const EngineSettings& settings,
            DeviceName listedName, QObject* parent = nullptr);

  bool running() const { return running_; }
  const QList<Result>& results() const { return results_; }
  // Why the last check could not start; none while it runs or when it started.
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }

  // Does nothing while a check runs; a new check drops the last one's results.
  void start();

signals:
  void runningChanged();
  void resultsChanged();
  void errorChanged();

private:
  QString refusal() const;
  void poll();
  template <typename T>
  void publish(T& field, T value, void (RoomCheck::*changed)());

  const EngineApi& api_;
  kp_engine* engine_;
  const EngineSettings& settings_;
  DeviceName listedName_;
  bool running_ = false;
  QList<Result> results_;
  std::optional<QString> error_;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::RoomCheck::Result)
