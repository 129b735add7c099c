// One phone as the last poll saw it: a plain value the views and the meeting notes read.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

namespace orvane {

struct Peer {
  // The phone's session state, with the engine's numbers (the controller, which links the
  // engine, checks that they agree).
  enum class State : quint32 {
    idle = 0,
    handshaking = 1,
    awaitingApproval = 2,
    active = 3,
    rejected = 4,
    closed = 5,
  };
  // The state of a raw number, or none outside 0...5.
  static std::optional<State> stateFromRaw(qint64 raw);

  quint32 id = 0;
  QString name;
  QByteArray fingerprint; // the phone's 32-byte device id
  State state = State::idle;
  bool approved = false;
  bool muted = false;
  bool micOnly = false;
  bool sameRoom = false;
  float peak = 0;
  float gain = 0;
  float automixShare = 0;
  float battery = 0; // 0...1; negative: unknown
  double bufferedMs = 0;
  double jitterMs = 0;
  double driftPpm = 0;
  double rttMs = 0;
  quint64 packetsIn = 0;
  quint64 lost = 0;
  quint64 concealed = 0;
  bool silent = false; // nothing heard from it for several of its messages: gone, not reconnecting
  bool answered = false; // active and heard from since it was let in

  // In the meeting and heard from: what the window may show as connected.
  bool present() const { return state == State::active && answered && !silent; }
  // Waiting for the user's answer and still there to hear it.
  bool waiting() const { return state == State::awaitingApproval && !silent; }

  // The battery as a whole percentage ("50%"), or none when it is unknown or not a number.
  std::optional<QString> batteryText() const;

  // Field by field; a float that is not a number never compares equal.
  bool operator==(const Peer&) const = default;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::Peer)
