// Tells the main window whether the audio plug-in is installed and current, and installs or
// updates it: the bundle the application carries is copied into the HAL plug-in folder under
// the system root that the stand-in audio server reads, which then loads it again.
// Main thread only; the copy itself runs in a separate process.
#pragma once

#include "app/system/privileged_shell.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace orvane {

class DriverInstaller : public QObject {
  Q_OBJECT
  Q_PROPERTY(orvane::DriverInstaller::Status status READ status NOTIFY statusChanged)

public:
  struct Status {
    enum class Kind { failed, notInstalled, outdated, current, unavailable, installing };
    Kind kind = Kind::unavailable;
    QString message; // failed only
    bool operator==(const Status&) const = default;
  };

  struct Settings {
    std::optional<QString> carriedPath; // none: the application carries no plug-in
    QString systemRoot;
    QString elevator = QStringLiteral("pkexec");
    std::optional<bool> elevate; // none: decided by the rights on the plug-in folder
    int recheckDelayMs = 2000;   // after a successful copy, before the status is checked again
    std::function<void()> reloadAudioServer;
  };

  // The application's installer: the bundle in the resource folder, the configured system root,
  // the in-process audio server reloaded after a copy.
  explicit DriverInstaller(QObject* parent = nullptr);
  explicit DriverInstaller(Settings settings, QObject* parent = nullptr);

  // The root under which the audio server looks for plug-ins: ORVANE_SYSTEM_ROOT when set, else
  // "system" in the application's data folder, so installing needs no administrator.
  static QString systemRoot();
  // Sets ORVANE_SYSTEM_ROOT to systemRoot() unless it is set, so the audio server reads the
  // same root. The program calls it once, before anything lists a device: the audio server reads
  // the variable when it starts, at the first audio call.
  static void shareSystemRootWithAudioServer();
  // The folder beside the program holding what the build laid out for it; none without one.
  static std::optional<QString> resourceFolder();

  // "Contents/Info.plist" of a bundle: its "CFBundleVersion" as a whole decimal number.
  static std::optional<qint64> bundleVersion(const QString& bundlePath);

  QString installedPath() const;
  const Status& status() const { return status_; }

  void checkStatus();
  // Installs the carried copy; `then` runs on the main thread when the attempt is over, except
  // when there is no carried copy. Ignored while an install runs.
  void install(std::function<void()> then = {});

signals:
  void statusChanged();

private:
  void setStatus(Status status);
  [[nodiscard]] std::optional<QString> linkLeavingBundle() const;

  Settings settings_;
  Status status_;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::DriverInstaller::Status)
