// The settings the engine starts with, kept in the user defaults: read once at construction
// (which stores nothing), each assignment stored at once and notified, also when it repeats the
// value; the engine sees them at the next start. Each is declared once, in the table in
// engine_settings.cpp (key, type, default, bounds); the properties below only name it. It also
// keeps the remembered phones' ids for the phone list, and says why the store could not be read or
// written. Main thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

namespace orvane {

class UserDefaults;

class EngineSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString speakerPipeUID READ speakerPipeUID WRITE setSpeakerPipeUID NOTIFY
                 speakerPipeUIDChanged)
  Q_PROPERTY(
      QString roomOutputUID READ roomOutputUID WRITE setRoomOutputUID NOTIFY roomOutputUIDChanged)
  Q_PROPERTY(QString micPipeUID READ micPipeUID WRITE setMicPipeUID NOTIFY micPipeUIDChanged)
  Q_PROPERTY(bool autoApprove READ autoApprove WRITE setAutoApprove NOTIFY autoApproveChanged)
  Q_PROPERTY(QString pairingKey READ pairingKey WRITE setPairingKey NOTIFY pairingKeyChanged)
  Q_PROPERTY(qint64 configuredPort READ configuredPort WRITE setConfiguredPort NOTIFY
                 configuredPortChanged)
  Q_PROPERTY(bool automix READ automix WRITE setAutomix NOTIFY automixChanged)
  Q_PROPERTY(bool rememberDevices READ rememberDevices WRITE setRememberDevices NOTIFY
                 rememberDevicesChanged)
  // Why the stored settings could not be read at launch, so that defaults stand in for them;
  // empty when they were read. It stays for the run.
  Q_PROPERTY(QString readFailure READ readFailure CONSTANT)

public:
  explicit EngineSettings(UserDefaults& defaults, QObject* parent = nullptr);
  ~EngineSettings() override;

  // The pairing code of a fresh install, a build setting.
  static QString defaultPairingKey();

  const QString& speakerPipeUID() const { return speakerPipeUID_; }
  const QString& roomOutputUID() const { return roomOutputUID_; }
  const QString& micPipeUID() const { return micPipeUID_; }
  bool autoApprove() const { return autoApprove_; }
  const QString& pairingKey() const { return pairingKey_; }
  qint64 configuredPort() const { return configuredPort_; }
  bool automix() const { return automix_; }
  bool rememberDevices() const { return rememberDevices_; }
  void setSpeakerPipeUID(const QString& uid);
  void setRoomOutputUID(const QString& uid);
  void setMicPipeUID(const QString& uid);
  void setAutoApprove(bool on);
  void setPairingKey(const QString& key);
  void setConfiguredPort(qint64 port);
  void setAutomix(bool on);
  void setRememberDevices(bool on);

  // Whether the configured port is one the listener can bind (0: any free port); a start
  // refuses another. Assignments are not checked: the settings screen takes any number.
  bool configuredPortWithinBounds() const;

  QString readFailure() const;
  // Why the store's last write, by any part of the application, did not reach the disk.
  std::optional<QString> writeFailure() const;

  // The remembered phones' ids as stored: empty when the stored value is not a list of bytes.
  QList<QByteArray> storedPhoneIds() const;
  void storePhoneIds(const QList<QByteArray>& ids);

signals:
  void speakerPipeUIDChanged();
  void roomOutputUIDChanged();
  void micPipeUIDChanged();
  void autoApproveChanged();
  void pairingKeyChanged();
  void configuredPortChanged();
  void automixChanged();
  void rememberDevicesChanged();
  // A setting the start reads took another value; sent before that setting's own signal.
  void startSettingChanged();
  // The store was written, stored or not: see writeFailure.
  void written();

private:
  template <typename T>
  struct Setting;
  static const auto& table();
  template <typename T>
  static const Setting<T>& setting(T EngineSettings::*field);
  template <typename T>
  void assign(T EngineSettings::*field, T value);

  UserDefaults& defaults_;
  int writeObserver_ = 0;

  // Their values, read from the table at construction.
  QString speakerPipeUID_;
  QString roomOutputUID_;
  QString micPipeUID_;
  bool autoApprove_;
  QString pairingKey_;
  qint64 configuredPort_;
  bool automix_;
  bool rememberDevices_;
};

} // namespace orvane
