// What the controller asks of the meeting notes around each run of the engine. The application
// passes its MeetingNotes through this; controller tests record the calls instead.
#pragma once

#include "app/base/peer.h"

#include <QList>
#include <QMap>
#include <QString>

namespace orvane {

class NotesControl {
public:
  virtual ~NotesControl() = default;
  virtual bool enabled() const = 0;
  // Opens a session and returns its folder, which the engine records into.
  [[nodiscard]] virtual QString beginSession() = 0;
  virtual void endSession() = 0;
  virtual void abandonSession() = 0;
  virtual void noteRoster(const QList<Peer>& peers) = 0;
  virtual void setCapturing(bool on) = 0;
  // Seconds each phone's recording lost, under its peer id; told before the session ends.
  virtual void noteRecordingLosses(const QMap<quint32, double>& /*losses*/) {}
};

} // namespace orvane
