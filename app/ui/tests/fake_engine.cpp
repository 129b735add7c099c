/*
 * Stands in for the engine's C interface by filling an EngineApi with lambdas over this object's
 * public fields, so a real EngineController runs on scripted data. Queries such as peers, status,
 * devices and room-check results read those fields at call time, and commands append a text line
 * to calls for tests to match. The settings store and PersonTags are built before the controller,
 * which borrows the store, and NoNotes switches notes off.
 */
#include "app/ui/tests/fake_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvane::test {

namespace {

kp_engine* const kHandle = reinterpret_cast<kp_engine*>(0x1);

// Copying through snprintf with %s cuts an over-long uid or name to fit and keeps it terminated;
// d{} zeroes the rest.
kp_audio_device device(const char* uid, const char* name, uint32_t in, uint32_t out) {
  kp_audio_device d{};
  std::snprintf(d.uid, sizeof d.uid, "%s", uid);
  std::snprintf(d.name, sizeof d.name, "%s", name);
  d.in_channels = in;
  d.out_channels = out;
  return d;
}

// Notes off: enabled() is false, the other calls do nothing, and beginSession returns an empty
// string.
class NoNotes final : public NotesControl {
public:
  bool enabled() const override { return false; }
  QString beginSession() override { return {}; }
  void endSession() override {}
  void abandonSession() override {}
  void noteRoster(const QList<Peer>&) override {}
  void setCapturing(bool) override {}
};

} // namespace

kp_peer_info FakeEngine::phone(uint32_t id, const char* name, uint32_t state, uint8_t idByte) {
  kp_peer_info p{};
  p.peer_id = id;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  // Every byte of device_id is idByte, so a test names the same phone's fingerprint as a run of
  // that byte, as in QByteArray(32, char(0x22)) for 0x22.
  std::memset(p.device_id, idByte, sizeof p.device_id);
  p.state = state;
  p.answered = state == KP_PEER_ACTIVE; // a phone in the meeting talks
  p.gain = 1.0f;
  p.battery = -1.0f;
  p.buffered_ms = 38;
  return p;
}

FakeEngine::FakeEngine(const QString& defaultsPath)
    : devices{device("nl.vardmoor.orvane.speaker", "Orvane Speaker", 2, 2),
              device("nl.vardmoor.orvane.microphone", "Orvane Microphone", 2, 2)} {
  // An empty path puts the store in the temporary dir_, so each fake has settings of its own.
  defaults_ = std::make_unique<UserDefaults>(
      defaultsPath.isEmpty() ? dir_.filePath(QStringLiteral("defaults.json")) : defaultsPath);
  tags_ = std::make_unique<PersonTags>(*defaults_);

  EngineApi api;
  api.create = [] { return kHandle; };
  api.destroy = [](kp_engine*) {};
  // On failure the message goes into the caller's buffer, -1 is returned and status.running stays
  // as it was; "start" is logged either way.
  api.start = [this](kp_engine*, const kp_engine_config*, char* error, size_t size) {
    calls.push_back("start");
    if (!startError.empty()) {
      std::snprintf(error, size, "%s", startError.c_str());
      return -1;
    }
    status.running = 1;
    return 0;
  };
  // Reports KP_START_OK while startError is empty, otherwise startReason, so it agrees with what
  // start just returned.
  api.startFailure = [this](const kp_engine*) {
    return startError.empty() ? uint32_t{KP_START_OK} : startReason;
  };
  api.stop = [this](kp_engine*) {
    status.running = 0;
    calls.push_back("stop");
  };
  api.name = [](const kp_engine*) { return "Blue Harbour"; };
  api.port = [](const kp_engine*) -> uint16_t { return 7443; };
  api.refreshPeers = [this](kp_engine*) { return peers.size(); };
  api.peerInfo = [this](const kp_engine*, size_t i, kp_peer_info* out) {
    if (i >= peers.size()) return false;
    *out = peers[i];
    return true;
  };
  api.status = [this](const kp_engine*, kp_status_info* out) { *out = status; };
  api.setRecordingNotice = [this](kp_engine*, bool on) {
    calls.push_back(on ? "notice on" : "notice off");
  };
  api.approvePeer = [this](kp_engine*, uint32_t id) {
    calls.push_back("approve " + std::to_string(id));
    // As the engine answers: only a phone it lists can be let in.
    return std::any_of(peers.begin(), peers.end(),
                       [id](const kp_peer_info& p) { return p.peer_id == id; });
  };
  api.rejectPeer = [this](kp_engine*, uint32_t id) {
    calls.push_back("reject " + std::to_string(id));
    return true;
  };
  // %.2f fixes the logged gain to two places: a slider at 75 sending 0.75 for peer 3 logs "gain 3
  // 0.75".
  api.setPeerGain = [this](kp_engine*, uint32_t id, float gain) {
    char text[64];
    std::snprintf(text, sizeof text, "gain %u %.2f", id, gain);
    calls.push_back(text);
    return true;
  };
  api.setPeerMuted = [this](kp_engine*, uint32_t id, bool muted) {
    calls.push_back("mute " + std::to_string(id) + (muted ? " on" : " off"));
    return true;
  };
  api.setPeerRoomGroup = [this](kp_engine*, uint32_t id, uint32_t group) {
    calls.push_back("room " + std::to_string(id) + " " + std::to_string(group));
    return true;
  };
  api.startRoomCheck = [this](kp_engine*) { return roomCheckAccepted; };
  api.roomCheckRunning = [this](kp_engine*) { return roomCheckRunning; };
  // Copies at most max results into the caller's array and returns how many were copied.
  api.roomCheckResults = [this](kp_engine*, kp_room_check* out, size_t max) {
    size_t n = std::min(max, roomCheckResults.size());
    for (size_t i = 0; i < n; ++i) out[i] = roomCheckResults[i];
    return n;
  };
  // Only the number of approved ids is logged, not their bytes.
  api.setApprovedDevices = [this](kp_engine*, const uint8_t*, size_t count) {
    calls.push_back("approved list " + std::to_string(count));
  };
  api.listAudioDevices = [this](kp_audio_device* out, size_t max) {
    size_t n = std::min(max, devices.size());
    for (size_t i = 0; i < n; ++i) out[i] = devices[i];
    return n;
  };
  controller_ =
      std::make_unique<EngineController>(std::move(api), *defaults_, std::make_unique<NoNotes>());
}

// The controller goes first, while the fields its lambdas use and the settings store it borrows
// are still alive.
FakeEngine::~FakeEngine() { controller_.reset(); }

// Start then one poll, so views see the running state and the scripted peers in a single step.
void FakeEngine::startAndPoll() {
  controller_->start();
  controller_->poll();
}

} // namespace orvane::test
