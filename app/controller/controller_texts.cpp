/*
 * Builds each sentence the user sees as a translatable string. Each static method passes fixed
 * English text through tr, under the ControllerTexts context, then fills its %N markers with
 * QString::arg. No state is kept between calls, so the methods can be called in any order. The
 * controller writes some of these sentences to the log with qWarning and publishes others as its
 * last error or start failure.
 */
#include "app/controller/controller_texts.h"

namespace orvane {

QString ControllerTexts::settingsNotSaved(const QString& why) {
  return tr("Settings could not be saved: %1. Make sure the disk has room and the file may be "
            "written; the next change then saves them all.")
      .arg(why);
}

// The caller's reason leads, so this sentence reads as the clause that follows it.
QString ControllerTexts::settingsNotRead(const QString& why) {
  return tr("%1 — the settings are back to their defaults").arg(why);
}

// Takes a 64-bit port so an out-of-range value shows as it was configured: 70000 reads as 70000,
// not the 4464 that a 16-bit cast would give.
QString ControllerTexts::portOutOfRange(qint64 port) {
  return tr("port %1 is outside 0...65535").arg(port);
}

// Chained arg calls fill the lowest-numbered marker first: bytes 40 and most 32 give "40 bytes, at
// most 32". The controller logs this form with qWarning before refusing the start.
QString ControllerTexts::pairingCodeTooLong(qsizetype bytes, qsizetype most) {
  return tr("pairing code too long: %1 bytes, at most %2").arg(bytes).arg(most);
}

QString ControllerTexts::speakerMissing(const QString& device) {
  return tr("The speaker device \"%1\" is missing. Install the audio devices, or choose another "
            "meeting app speaker in Settings.")
      .arg(device);
}

QString ControllerTexts::microphoneMissing(const QString& device) {
  return tr("The microphone device \"%1\" is missing. Install the audio devices, or choose "
            "another meeting app microphone in Settings.")
      .arg(device);
}

QString ControllerTexts::roomSpeakerMissing(const QString& device) {
  return tr("The room speaker \"%1\" is missing. Connect it, or set the room speaker to None in "
            "Settings.")
      .arg(device);
}

QString ControllerTexts::pipesAreOneDevice() {
  return tr("The meeting app speaker and microphone are the same device. Choose two different "
            "devices in Settings.");
}

QString ControllerTexts::portUnusable(qint64 port) {
  return tr("Port %1 cannot be used: a port is a number from 0 to 65535. Choose another port in "
            "Settings.")
      .arg(port);
}

QString ControllerTexts::pairingCodeTooLongInWords(qsizetype bytes, qsizetype most) {
  return tr("The pairing code is too long: %1 bytes, at most %2. Choose a shorter code in "
            "Settings.")
      .arg(bytes)
      .arg(most);
}

// Takes quint16 because the controller casts the configured port to it. The start has already
// checked that the port lies within 0...65535, so the cast leaves the number unchanged.
QString ControllerTexts::portTaken(quint16 port) {
  return tr("UDP port %1 is taken by another program. Quit that program, or choose another port "
            "in Settings.")
      .arg(port);
}

QString ControllerTexts::portNotOpened(quint16 port) {
  return tr("Orvane could not open UDP port %1 for the phones. Press Start to try again, or "
            "choose another port in Settings.")
      .arg(port);
}

QString ControllerTexts::portRefused(quint16 port) {
  return tr("Orvane is not allowed to use UDP port %1. Choose a port from 1024 to 65535 in "
            "Settings.")
      .arg(port);
}

QString ControllerTexts::engineNotSetUp() {
  return tr("Orvane's audio engine could not be set up. Quit Orvane and open it again.");
}

QString ControllerTexts::pairingCodeUnusable() {
  return tr("The pairing code cannot be used. Choose another pairing code in Settings.");
}

QString ControllerTexts::pipesNotChosen() {
  return tr("No meeting app speaker or microphone is chosen. Choose both in Settings.");
}

QString ControllerTexts::engineStillRunning() {
  return tr("Orvane's audio engine is still running from before. Press Stop, then Start.");
}

QString ControllerTexts::rateRefused() {
  return tr("The meeting app speaker or microphone would not switch to the sample rate Orvane "
            "needs. Quit the other programs that use them, then press Start again.");
}

QString ControllerTexts::deviceRefused() {
  return tr("The audio server would not run the meeting app speaker, microphone or room "
            "speaker. Press Start to try again; if it keeps failing, restart the computer.");
}

// engineText is the engine's own error buffer, read up to its NUL or its capacity. This is the one
// sentence here that carries the engine's wording into the window.
QString ControllerTexts::engineFailed(const QString& engineText) {
  return tr("Orvane's audio engine could not start (%1). Press Start to try again; if it keeps "
            "failing, quit Orvane and open it again.")
      .arg(engineText);
}

// why arrives already in words: the system's text for the recording error number.
QString ControllerTexts::recordingsNotSaved(const QString& why) {
  return tr("Recordings are not being saved: %1").arg(why);
}

QString ControllerTexts::roomCheckWithoutSpeaker() {
  return tr("Choose a room speaker in Settings first — there is nothing for the check to play "
            "through.");
}

QString ControllerTexts::roomSpeakerNotOpenYet(const QString& device) {
  return tr("%1 was chosen after this meeting started, so it isn't open yet. Press Stop and "
            "Start to use it.")
      .arg(device);
}

// Lower-case and without a full stop, so it can sit inside another sentence.
QString ControllerTexts::unlistedRoomSpeaker() { return tr("the room speaker"); }

} // namespace orvane
