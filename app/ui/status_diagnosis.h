// What the status card says: the one thing wrong with the audio path right now, or that
// all is well, and whether to offer the plug-in installer. A pure function of the
// controller's published state, evaluated again on every redraw.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace orvane {

class EngineController;

struct StatusDiagnosis {
  enum class Severity { ok, warning, error };
  enum class Action { none, installAudioDevices };

  Severity severity;
  QString title;
  QString detail;
  Action action;

  bool operator==(const StatusDiagnosis&) const = default;
};

// The controller's published values the diagnosis reads.
struct StatusFacts {
  QStringList deviceUIDs;
  QString speakerPipeUID;
  QString micPipeUID;
  bool isRunning = false;
  std::optional<QString> startFailure; // why the last Start failed, while it still holds
  bool anyPhoneActive = false;         // in the meeting and heard from
  int waitingPhones = 0;               // waiting for Allow or Deny, and still there
  bool speakerPipeReceiving = false;
  bool micPipeProducing = false;
  QString sessionName;
};

StatusDiagnosis statusDiagnosis(const StatusFacts& facts);
StatusDiagnosis statusDiagnosis(const EngineController& controller);

} // namespace orvane
