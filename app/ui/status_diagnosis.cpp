/*
 * Turns a snapshot of the controller's state into one status message by testing problems in a
 * fixed order and returning at the first that holds. The facts overload holds the rules; the
 * controller overload only gathers the facts, counting present and waiting phones, and hands them
 * to it.
 */
#include "app/ui/status_diagnosis.h"

#include "app/controller/engine_controller.h"

#include <QCoreApplication>

namespace orvane {

namespace {

// The diagnosis is no QObject; its texts share one translation context.
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(StatusDiagnosis)
};

} // namespace

StatusDiagnosis statusDiagnosis(const StatusFacts& f) {
  using S = StatusDiagnosis::Severity;
  using A = StatusDiagnosis::Action;
  // Checked first, so a missing pipe device wins over every other problem and always comes with
  // the installer action.
  if (!f.deviceUIDs.contains(f.speakerPipeUID) || !f.deviceUIDs.contains(f.micPipeUID)) {
    // A Start pressed without the devices says that it failed, and why, above the installer.
    if (!f.isRunning && f.startFailure)
      return {S::error, Texts::tr("Orvane couldn't start"), *f.startFailure,
              A::installAudioDevices};
    return {S::error, Texts::tr("The Orvane audio devices aren't installed yet"),
            Texts::tr("They are what your meeting app selects instead of a real microphone "
                      "and speaker. One click installs them — you may be asked for your "
                      "password, and audio blinks out for a second while the audio server "
                      "restarts."),
            A::installAudioDevices};
  }
  // Reached only when both pipe devices exist, so this failure is shown without the installer.
  if (!f.isRunning && f.startFailure) {
    return {S::error, Texts::tr("Orvane couldn't start"), *f.startFailure, A::none};
  }
  if (!f.isRunning) {
    return {S::warning, Texts::tr("Not running"),
            Texts::tr("Start Orvane to make the audio devices available."), A::none};
  }
  // Tested only while running; two equal UIDs pass the installed check above with a single listed
  // device.
  if (f.speakerPipeUID == f.micPipeUID) {
    return {S::error, Texts::tr("Both pipes are the same device"),
            Texts::tr("One virtual device is a single loopback pipe and cannot be both. "
                      "Choose different devices."),
            A::none};
  }
  // Waiting phones are reported only when none is active. Example: waitingPhones 3 gives the title
  // "3 phones want to join".
  if (!f.anyPhoneActive && f.waitingPhones > 0) {
    // Counted as phones, so the title matches the rows below it.
    const QString title = f.waitingPhones == 1
                              ? Texts::tr("1 phone wants to join")
                              : Texts::tr("%1 phones want to join").arg(f.waitingPhones);
    return {S::warning, title,
            Texts::tr("Press Allow below for each phone you know, and Deny for any you don't."),
            A::none};
  }
  if (!f.anyPhoneActive) {
    return {S::warning, Texts::tr("No phones connected"),
            Texts::tr("Open Orvane on a phone and choose \"%1\".").arg(f.sessionName), A::none};
  }
  // Example: phones active, mic producing, speaker not receiving gives this error; with the mic
  // not producing, the warning below wins whatever the speaker side does.
  if (!f.speakerPipeReceiving && f.micPipeProducing) {
    return {S::error, Texts::tr("Your meeting app isn't sending audio here"),
            Texts::tr("Phones are connected and sending, but nothing is arriving from your "
                      "meeting app. In its audio settings, set the speaker to the device you "
                      "chose below — not the microphone one."),
            A::none};
  }
  if (!f.micPipeProducing) {
    return {S::warning, Texts::tr("Nothing reaching your meeting app yet"),
            Texts::tr("A phone is connected but no audio is being produced. Check the phone "
                      "isn't muted, and that your meeting app's microphone is set to the "
                      "device you chose below."),
            A::none};
  }
  // Every check above passed: running, distinct installed pipes, an active phone, and audio both
  // ways.
  return {S::ok, Texts::tr("Audio is flowing both ways"),
          Texts::tr("Your meeting app and your phones are connected correctly."), A::none};
}

StatusDiagnosis statusDiagnosis(const EngineController& controller) {
  StatusFacts facts;
  for (const auto& device : controller.devices()) facts.deviceUIDs.append(device.uid);
  facts.speakerPipeUID = controller.settings().speakerPipeUID();
  facts.micPipeUID = controller.settings().micPipeUID();
  facts.isRunning = controller.isRunning();
  facts.startFailure = controller.startFailure();
  for (const auto& peer : controller.phones().peers()) {
    // The OR keeps one present peer enough; a peer can count both toward activity and toward
    // waitingPhones.
    facts.anyPhoneActive = facts.anyPhoneActive || peer.present();
    if (peer.waiting()) ++facts.waitingPhones;
  }
  facts.speakerPipeReceiving = controller.speakerPipeReceiving();
  facts.micPipeProducing = controller.micPipeProducing();
  facts.sessionName = controller.sessionName();
  return statusDiagnosis(facts);
}

} // namespace orvane
