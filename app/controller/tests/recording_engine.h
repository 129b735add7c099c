// A recording stand-in for the engine's C interface: every call is logged by name, answers are
// scripted per test. Only the controller tests use it; others run the real engine.
#pragma once

#include "app/controller/engine_api.h"
#include "app/controller/notes_control.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace orvane::testing {

// Every function that api() fills in is a lambda capturing this, so the struct must outlive every
// controller built from it. Calls that act are logged in calls, and start and setApprovedDevices
// also keep what they were given in the fields below.
struct RecordingEngine {
  // The log: one line per call, such as "start" or "room_group 7 1".
  QStringList calls;

  // Scripted answers.
  int startResult = 0;
  // Copied into the caller's error buffer only when startResult is non-zero.
  std::string startError;
  // startFailure returns it only while startResult is non-zero, and KP_START_OK otherwise.
  uint32_t startReason = KP_START_OK; // beside startError
  std::string name = "Desk";
  uint16_t port = 0;
  // Returned whole by every status call.
  kp_status_info status{};
  std::vector<kp_recording_loss> recordingLosses;
  // refreshPeers reports peers.size() and peerInfo copies the entries out by index.
  std::vector<kp_peer_info> peers;
  // What startRoomCheck returns: false makes every start of a room check a refusal.
  bool roomCheckStarts = true;
  // roomCheckRunning answers true this many times, then false: 2 gives true, true, false, and
  // false from then on.
  int roomCheckPollsLeft = 0;
  std::vector<kp_room_check> roomResults;
  std::vector<kp_audio_device> devices;

  // What the last start and the last allowlist carried.
  kp_engine_config config{};
  QByteArray key;
  std::string speakerUid, micUid, roomUid, captureDir;
  // Tells a null room_uid apart from an empty one, since both leave roomUid empty.
  bool roomUidNull = false;
  // Holds count * 32 bytes, or nothing when ids was null.
  QByteArray approvedIds;
  size_t approvedCount = 0;
  bool approvedNull = false;

  // The object's own address serves as the engine pointer; none of the lambdas reads through the
  // pointer they are given.
  kp_engine* handle() { return reinterpret_cast<kp_engine*>(this); }

  EngineApi api() {
    EngineApi a;
    a.create = [this] {
      calls << "create";
      return handle();
    };
    a.destroy = [this](kp_engine*) { calls << "destroy"; };
    // Keeps the whole configuration. On a scripted failure it copies at most n - 1 characters of
    // startError, leaving the last byte of err as the caller set it.
    a.start = [this](kp_engine*, const kp_engine_config* c, char* err, size_t n) {
      calls << "start";
      config = *c;
      key = QByteArray(reinterpret_cast<const char*>(c->pairing_key),
                       static_cast<qsizetype>(c->pairing_key_len));
      speakerUid = c->speaker_uid;
      micUid = c->mic_uid;
      roomUidNull = c->room_uid == nullptr;
      roomUid = c->room_uid ? c->room_uid : "";
      captureDir = c->capture_dir ? c->capture_dir : "";
      if (startResult != 0) std::strncpy(err, startError.c_str(), n - 1);
      return startResult;
    };
    a.startFailure = [this](const kp_engine*) {
      return startResult != 0 ? startReason : uint32_t{KP_START_OK};
    };
    a.stop = [this](kp_engine*) { calls << "stop"; };
    // The queries (name, port, peers, status, losses, start failure, room-check progress and
    // results, the device list) are never logged, so the log holds only calls that act, and a test
    // can compare it exactly however many polls ran.
    a.name = [this](const kp_engine*) { return name.c_str(); };
    a.port = [this](const kp_engine*) { return port; };
    a.refreshPeers = [this](kp_engine*) { return peers.size(); };
    a.peerInfo = [this](const kp_engine*, size_t i, kp_peer_info* out) {
      if (i >= peers.size() || peers[i].peer_id == 0) return false; // id 0: unreadable
      *out = peers[i];
      return true;
    };
    a.status = [this](const kp_engine*, kp_status_info* out) { *out = status; };
    a.recordingLosses = [this](const kp_engine*, kp_recording_loss* out, size_t max) {
      const size_t n = std::min(max, recordingLosses.size());
      std::copy_n(recordingLosses.begin(), n, out);
      return n;
    };
    a.setRecordingNotice = [this](kp_engine*, bool on) {
      calls << QStringLiteral("notice %1").arg(on);
    };
    a.approvePeer = [this](kp_engine*, uint32_t id) {
      calls << QStringLiteral("approve %1").arg(id);
      return true;
    };
    a.rejectPeer = [this](kp_engine*, uint32_t id) {
      calls << QStringLiteral("reject %1").arg(id);
      return true;
    };
    a.setPeerGain = [this](kp_engine*, uint32_t id, float g) {
      calls << QStringLiteral("gain %1 %2").arg(id).arg(g);
      return true;
    };
    a.setPeerMuted = [this](kp_engine*, uint32_t id, bool m) {
      calls << QStringLiteral("muted %1 %2").arg(id).arg(m);
      return true;
    };
    a.setPeerRoomGroup = [this](kp_engine*, uint32_t id, uint32_t g) {
      calls << QStringLiteral("room_group %1 %2").arg(id).arg(g);
      return true;
    };
    a.startRoomCheck = [this](kp_engine*) {
      calls << "room_check";
      return roomCheckStarts;
    };
    a.roomCheckRunning = [this](kp_engine*) { return roomCheckPollsLeft-- > 0; };
    // Copies at most max results but returns how many it holds, unlike recordingLosses and
    // listAudioDevices, which return the number copied.
    a.roomCheckResults = [this](kp_engine*, kp_room_check* out, size_t max) {
      size_t n = std::min(max, roomResults.size());
      for (size_t i = 0; i < n; ++i) out[i] = roomResults[i];
      return roomResults.size();
    };
    // A null ids gives an empty approvedIds and sets approvedNull; otherwise count * 32 bytes are
    // copied.
    a.setApprovedDevices = [this](kp_engine*, const uint8_t* ids, size_t count) {
      calls << QStringLiteral("approved %1").arg(count);
      approvedNull = ids == nullptr;
      approvedIds =
          ids ? QByteArray(reinterpret_cast<const char*>(ids), static_cast<qsizetype>(count * 32))
              : QByteArray();
      approvedCount = count;
    };
    a.listAudioDevices = [this](kp_audio_device* out, size_t max) {
      size_t n = std::min(max, devices.size());
      for (size_t i = 0; i < n; ++i) out[i] = devices[i];
      return n;
    };
    return a;
  }
};

// Records the notes calls into the same log as the engine, so their order shows.
class RecordingNotes : public NotesControl {
public:
  // Holds a reference to the log, which must outlive it; enabled is fixed at construction.
  RecordingNotes(QStringList& log, bool enabled) : log_(log), enabled_(enabled) {}
  bool enabled() const override { return enabled_; }
  // Always returns the same folder, so tests can expect it as the capture directory.
  QString beginSession() override {
    log_ << "notes begin";
    return QStringLiteral("/tmp/notes/2026-03-03-0905");
  }
  void endSession() override { log_ << "notes end"; }
  void abandonSession() override { log_ << "notes abandon"; }
  void noteRoster(const QList<Peer>& peers) override {
    log_ << QStringLiteral("notes roster %1").arg(peers.size());
  }
  void setCapturing(bool on) override { log_ << QStringLiteral("notes capturing %1").arg(on); }
  // Pairs are written as id:value in the map's ascending key order, so {3: 0.5} logs "notes losses
  // 3:0.5".
  void noteRecordingLosses(const QMap<quint32, double>& losses) override {
    QStringList parts;
    for (auto it = losses.cbegin(); it != losses.cend(); ++it)
      parts << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
    log_ << QStringLiteral("notes losses ") + parts.join(u' ');
  }

private:
  QStringList& log_;
  bool enabled_;
};

// Builds a device record from zeroed memory and copies at most size - 1 bytes of the uid and name,
// so both fields stay terminated. The channel counts default to 2 in and 2 out.
inline kp_audio_device audioDevice(const char* uid, const char* name, uint32_t in = 2,
                                   uint32_t out = 2) {
  kp_audio_device d{};
  std::strncpy(d.uid, uid, sizeof d.uid - 1);
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.in_channels = in;
  d.out_channels = out;
  return d;
}

} // namespace orvane::testing
