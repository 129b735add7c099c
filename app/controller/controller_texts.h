// Every text the controller and its model objects show the user, in one place for translators.
// The engine's own texts (a failed start's message) go to the log; the window says what its
// reason means in these words.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace orvane {

class ControllerTexts {
  Q_DECLARE_TR_FUNCTIONS(ControllerTexts)

public:
  // Settings.
  static QString settingsNotSaved(const QString& why);
  static QString settingsNotRead(const QString& why);

  // A start refused before the engine is asked, as the log and the last error have it.
  static QString portOutOfRange(qint64 port);
  static QString pairingCodeTooLong(qsizetype bytes, qsizetype most);

  // Why a start failed, with what to do about it.
  static QString speakerMissing(const QString& device);
  static QString microphoneMissing(const QString& device);
  static QString roomSpeakerMissing(const QString& device);
  static QString pipesAreOneDevice();
  static QString portUnusable(qint64 port);
  static QString pairingCodeTooLongInWords(qsizetype bytes, qsizetype most);
  static QString portTaken(quint16 port);
  static QString portNotOpened(quint16 port);
  static QString portRefused(quint16 port);
  static QString engineNotSetUp();
  static QString pairingCodeUnusable();
  static QString pipesNotChosen();
  static QString engineStillRunning();
  static QString rateRefused();
  static QString deviceRefused();
  static QString engineFailed(const QString& engineText);

  // While the engine runs.
  static QString recordingsNotSaved(const QString& why);

  // The room check.
  static QString roomCheckWithoutSpeaker();
  static QString roomSpeakerNotOpenYet(const QString& device);
  static QString unlistedRoomSpeaker();
};

} // namespace orvane
