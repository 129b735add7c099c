/*
 * Runs the audio engine through the EngineApi function table and mirrors its state in fields that
 * change only through publish, which assigns the field and emits its signal. Construction reads
 * the settings from UserDefaults straight into the fields; each setter writes its key, publishes,
 * and turns a failed write into lastError. start builds a kp_engine_config from the settings,
 * opening a notes session first and abandoning it if the engine refuses; while running, a 200 ms
 * timer polls status, port and peers. Remembered device ids are kept in the store and sent again
 * as the approved list whenever they or the remember switch change.
 */
#include "app/model/desktop_engine.h"

#include "app/model/driver_installer.h"
#include "app/model/meeting_notes_control.h"
#include "app/model/user_defaults.h"
#include "app/notes/meeting_notes.h"
#include "core/client/kp_pairing.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cstring>
#include <openssl/ssl.h>
#include <vector>

namespace orvane {
namespace {

// The defaults for the two pipes, and what adoptOwnVirtualDevices switches a legacy pipe to.
const QString kOwnSpeakerUID = QStringLiteral("nl.vardmoor.orvane.speaker");
const QString kOwnMicUID = QStringLiteral("nl.vardmoor.orvane.microphone");
// The outside loopback device that earlier setups used as the two pipes.
const QString kLegacySpeakerUID = QStringLiteral("LegacyLoop16ch_UID");
const QString kLegacyMicUID = QStringLiteral("LegacyLoop2ch_UID");

const QString kSpeakerPipeKey = QStringLiteral("speakerPipeUID");
const QString kRoomOutputKey = QStringLiteral("roomOutputUID");
const QString kMicPipeKey = QStringLiteral("micPipeUID");
const QString kAutoApproveKey = QStringLiteral("autoApprove");
const QString kPairingKeyKey = QStringLiteral("pairingKey");
// The port is stored as "port", not under the name of its field.
const QString kPortKey = QStringLiteral("port");
const QString kAutomixKey = QStringLiteral("automix");
const QString kRememberDevicesKey = QStringLiteral("rememberDevices");
// The remembered phones are stored under this key, as a list of byte arrays.
const QString kRememberedKey = QStringLiteral("approvedFingerprints");

// Used when the store holds no usable port.
constexpr qint64 kDefaultPort = 7443;
constexpr uint32_t kMaxPhones = 16;
constexpr size_t kErrorBufferSize = 512;
// The device listing holds at most 64 records; any further ones are not shown.
constexpr size_t kDeviceCapacity = 64;
// At most 8 room-check results are read.
constexpr size_t kRoomCheckCapacity = 8;
// The interval of the status timer and of every room-check poll.
constexpr int kPollMs = 200;
// The size of a device id; remembered ids of any other length are dropped on load and refused by
// remember.
constexpr int kDeviceIdSize = 32;
// The DTLS layer cannot present a longer pre-shared key; every handshake would fail silently.
constexpr qsizetype kMaxKeyBytes = PSK_MAX_PSK_LEN;

// Two device ids that are never remembered: 0xC0...0xDF and 0xA0...0xBF.
QByteArray ascendingId(uchar first) {
  QByteArray id(kDeviceIdSize, Qt::Uninitialized);
  // The loop writes all 32 bytes, so the buffer can start uninitialised.
  for (int i = 0; i < kDeviceIdSize; ++i) id[i] = static_cast<char>(first + i);
  return id;
}
// Both are filtered out in loadRemembered.
const QByteArray kReservedIdA = ascendingId(0xC0);
const QByteArray kReservedIdB = ascendingId(0xA0);

// Reads up to the first NUL, but never more than capacity bytes, so a field filled to the end
// without a terminator is still bounded.
QString textField(const char* chars, size_t capacity) {
  return QString::fromUtf8(chars, static_cast<qsizetype>(strnlen(chars, capacity)));
}

// Copies one engine record field by field into a Peer; the fingerprint takes the whole device_id
// array.
Peer peerFromInfo(const kp_peer_info& info) {
  Peer p;
  p.id = info.peer_id;
  p.name = textField(info.name, sizeof info.name);
  p.fingerprint = QByteArray(reinterpret_cast<const char*>(info.device_id), sizeof info.device_id);
  // A state value that stateFromRaw does not recognise becomes idle.
  p.state = Peer::stateFromRaw(info.state).value_or(Peer::State::idle);
  p.approved = info.approved != 0;
  p.muted = info.muted != 0;
  p.micOnly = info.mic_only != 0;
  p.sameRoom = info.same_room != 0;
  p.peak = info.peak;
  p.gain = info.gain;
  p.automixShare = info.automix_share;
  p.battery = info.battery;
  p.bufferedMs = info.buffered_ms;
  p.jitterMs = info.jitter_ms;
  p.driftPpm = info.drift_ppm;
  p.rttMs = info.rtt_ms;
  p.packetsIn = info.packets_in;
  p.lost = info.lost;
  p.concealed = info.concealed;
  return p;
}

} // namespace

// The notes object is created with this controller as its parent, and the notes control wraps it.
DesktopEngine::DesktopEngine(QObject* parent)
    : QObject(parent), api_(EngineApi::real()), defaults_(UserDefaults::standard()) {
  // The audio server starts at the first device listing: it must read the installer's root.
  DriverInstaller::shareSystemRootWithAudioServer();
  construct([this] {
    meetingNotes_ = new MeetingNotes(this);
    return controlOf(meetingNotes_);
  });
}

// Takes over the notes object: it is released from the unique_ptr and reparented, so Qt deletes it
// with the controller.
DesktopEngine::DesktopEngine(EngineApi api, UserDefaults& defaults,
                             std::unique_ptr<MeetingNotes> notes, QObject* parent)
    : QObject(parent), api_(std::move(api)), defaults_(defaults) {
  // The lambda holds notes by reference; this works because construct calls it before the
  // constructor returns.
  construct([this, &notes] {
    meetingNotes_ = notes.release();
    meetingNotes_->setParent(this);
    return controlOf(meetingNotes_);
  });
}

// meetingNotes_ is not set by this constructor.
DesktopEngine::DesktopEngine(EngineApi api, UserDefaults& defaults,
                             std::unique_ptr<NotesControl> notes, QObject* parent)
    : QObject(parent), api_(std::move(api)), defaults_(defaults) {
  construct([&notes] { return std::move(notes); });
}

// The settings are read into the fields directly, bypassing the setters, so the reads write
// nothing and emit nothing. loadRemembered still writes back a list it cleaned, and refreshDevices
// can move a pipe off a legacy uid through its setter, which stores it.
void DesktopEngine::construct(const std::function<std::unique_ptr<NotesControl>()>& makeNotes) {
  // Read straight into the fields: construction stores nothing.
  speakerPipeUID_ = defaults_.text(kSpeakerPipeKey, kOwnSpeakerUID);
  roomOutputUID_ = defaults_.text(kRoomOutputKey, QString());
  micPipeUID_ = defaults_.text(kMicPipeKey, kOwnMicUID);
  autoApprove_ = defaults_.boolean(kAutoApproveKey, false);
  pairingKey_ = defaults_.text(kPairingKeyKey, defaultPairingKey());
  configuredPort_ = defaults_.integer(kPortKey, kDefaultPort);
  automix_ = defaults_.boolean(kAutomixKey, true);
  rememberDevices_ = defaults_.boolean(kRememberDevicesKey, true);
  handle_ = api_.create();
  notes_ = makeNotes();
  loadRemembered();
  refreshDevices();
}

// The default code comes from a preprocessor macro.
QString DesktopEngine::defaultPairingKey() { return QStringLiteral(ORVANE_DEFAULT_PAIRING_CODE); }

DesktopEngine::~DesktopEngine() {
  // create may have returned null, and then nothing is destroyed.
  if (handle_ != nullptr) api_.destroy(handle_);
}

// Always emits, even when the value is unchanged; a caller that wants fewer signals compares
// first, as tick does for the port and the peers.
template <typename T>
void DesktopEngine::publish(T& field, T value, void (DesktopEngine::*changed)()) {
  field = std::move(value);
  emit(this->*changed)();
}

// Settings -------------------------------------------------------------------------------------

template <typename T>
void DesktopEngine::storeSetting(const QString& key, T& field, T value,
                                 void (DesktopEngine::*changed)()) {
  // QVariant::fromValue keeps the C++ type, so the port is stored as a 64-bit integer and the
  // switches as bools. Storing before publishing lets reportUnstoredSettings read the error of
  // this very write.
  defaults_.setValue(key, QVariant::fromValue(value));
  publish(field, std::move(value), changed);
  reportUnstoredSettings();
}

// A failed write sets lastError to the prefix followed by the store's error. A write that succeeds
// clears lastError only when it carries that prefix, so a start error stays.
void DesktopEngine::reportUnstoredSettings() {
  const QString unstored = QStringLiteral("settings not saved: ");
  if (!defaults_.lastWriteError().isEmpty()) {
    publish(lastError_, std::optional(unstored + defaults_.lastWriteError()),
            &DesktopEngine::lastErrorChanged);
  } else if (lastError_ && lastError_->startsWith(unstored)) {
    // This write stored the earlier changes too.
    publish(lastError_, std::optional<QString>(), &DesktopEngine::lastErrorChanged);
  }
}

// Only a real change forgets the last start failure, but the value is stored and signalled either
// way.
void DesktopEngine::setSpeakerPipeUID(const QString& uid) {
  if (uid != speakerPipeUID_) forgetStartFailure();
  storeSetting(kSpeakerPipeKey, speakerPipeUID_, uid, &DesktopEngine::speakerPipeUIDChanged);
}

void DesktopEngine::setRoomOutputUID(const QString& uid) {
  if (uid != roomOutputUID_) forgetStartFailure();
  storeSetting(kRoomOutputKey, roomOutputUID_, uid, &DesktopEngine::roomOutputUIDChanged);
}

void DesktopEngine::setMicPipeUID(const QString& uid) {
  if (uid != micPipeUID_) forgetStartFailure();
  storeSetting(kMicPipeKey, micPipeUID_, uid, &DesktopEngine::micPipeUIDChanged);
}

// Unlike the pipe, code and port setters, it leaves startFailure_ as it is.
void DesktopEngine::setAutoApprove(bool on) {
  storeSetting(kAutoApproveKey, autoApprove_, on, &DesktopEngine::autoApproveChanged);
}

void DesktopEngine::setPairingKey(const QString& key) {
  if (key != pairingKey_) forgetStartFailure();
  storeSetting(kPairingKeyKey, pairingKey_, key, &DesktopEngine::pairingKeyChanged);
}

void DesktopEngine::setConfiguredPort(qint64 port) {
  if (port != configuredPort_) forgetStartFailure();
  storeSetting(kPortKey, configuredPort_, port, &DesktopEngine::configuredPortChanged);
}

void DesktopEngine::setAutomix(bool on) {
  storeSetting(kAutomixKey, automix_, on, &DesktopEngine::automixChanged);
}

// The new switch is sent at once: off gives the engine an empty list while remembered_ keeps its
// ids.
void DesktopEngine::setRememberDevices(bool on) {
  storeSetting(kRememberDevicesKey, rememberDevices_, on, &DesktopEngine::rememberDevicesChanged);
  pushApprovals();
}

// Devices --------------------------------------------------------------------------------------

void DesktopEngine::refreshDevices() {
  std::vector<kp_audio_device> records(kDeviceCapacity); // value-initialised: all bytes zero
  // Clamped, so a count above the capacity cannot read past the records.
  const size_t n =
      std::min(api_.listAudioDevices(records.data(), kDeviceCapacity), kDeviceCapacity);
  QList<AudioDevice> list;
  list.reserve(static_cast<qsizetype>(n));
  for (size_t i = 0; i < n; ++i) {
    const kp_audio_device& r = records[i];
    list.append({textField(r.uid, sizeof r.uid), textField(r.name, sizeof r.name), r.in_channels,
                 r.out_channels});
  }
  // Any difference in the listed devices forgets the last start failure.
  if (list != devices_) forgetStartFailure();
  publish(devices_, std::move(list), &DesktopEngine::devicesChanged);
  // Runs after publishing, so it sees the new list.
  adoptOwnVirtualDevices();
}

// A pipe moves to the app's own device only when that device is listed and the pipe is still on
// the legacy uid; any other choice is left alone. The setter stores the switch.
void DesktopEngine::adoptOwnVirtualDevices() {
  QSet<QString> uids;
  for (const AudioDevice& d : devices_) uids.insert(d.uid);
  if (uids.contains(kOwnSpeakerUID) && speakerPipeUID_ == kLegacySpeakerUID) {
    setSpeakerPipeUID(kOwnSpeakerUID);
  }
  if (uids.contains(kOwnMicUID) && micPipeUID_ == kLegacyMicUID) setMicPipeUID(kOwnMicUID);
}

// Start, stop, poll ----------------------------------------------------------------------------

void DesktopEngine::start() {
  // A second start while running does nothing.
  if (isRunning_) return;

  // Refused before a notes session is opened: a 16-bit port would wrap into another one, and a
  // key the DTLS layer cannot present would fail every phone's handshake without a word.
  if (configuredPort_ < 0 || configuredPort_ > 65535) {
    // For example a port of 70000 fails with "port 70000 is outside 0...65535", and no notes
    // session is opened.
    failStart(QStringLiteral("port %1 is outside 0...65535").arg(configuredPort_));
    return;
  }
  // The limits count UTF-8 bytes, so a code of non-ASCII characters reaches the maximum with fewer
  // characters.
  QByteArray key = pairingKey_.toUtf8();
  if (key.size() > kMaxKeyBytes) {
    failStart(QStringLiteral("pairing code too long: %1 bytes, at most %2")
                  .arg(key.size())
                  .arg(kMaxKeyBytes));
    return;
  }
  // A short code is padded with the filler byte up to the minimum length; the stored code itself
  // stays unpadded.
  if (key.size() < KP_PAIRING_KEY_MIN_LEN) {
    key.append(KP_PAIRING_KEY_MIN_LEN - key.size(), static_cast<char>(KP_PAIRING_KEY_FILLER));
  }

  // Zeroed, so textField finds a terminator even if the engine writes no message.
  std::array<char, kErrorBufferSize> error{};
  // The session is opened before the engine starts, and its folder becomes the capture directory.
  const QString folder = notes_->beginSession();

  // These byte arrays stay alive until api_.start returns, because config only points into them.
  const QByteArray speakerUid = speakerPipeUID_.toUtf8();
  const QByteArray micUid = micPipeUID_.toUtf8();
  const QByteArray roomUid = roomOutputUID_.toUtf8();
  const QByteArray captureDir = QFile::encodeName(folder);
  kp_engine_config config{};
  config.speaker_uid = speakerUid.constData();
  config.mic_uid = micUid.constData();
  // No room output is passed as null, not as an empty string.
  config.room_uid = roomOutputUID_.isEmpty() ? nullptr : roomUid.constData();
  config.name = nullptr;
  config.pairing_key = reinterpret_cast<const uint8_t*>(key.constData());
  config.pairing_key_len = static_cast<size_t>(key.size());
  // The range check above keeps this cast from wrapping.
  config.port = static_cast<uint16_t>(configuredPort_);
  config.max_phones = kMaxPhones;
  config.automix = automix_ ? 1 : 0;
  config.auto_approve = autoApprove_ ? 1 : 0;
  config.capture_dir = captureDir.constData();

  // On a refusal the engine's message becomes the failure, and the notes session opened for the
  // start is abandoned.
  if (api_.start(handle_, &config, error.data(), error.size()) != 0) {
    failStart(textField(error.data(), error.size()));
    notes_->abandonSession();
    return;
  }
  // A successful start clears both the last error and the last start failure.
  publish(lastError_, std::optional<QString>(), &DesktopEngine::lastErrorChanged);
  forgetStartFailure();
  api_.setRecordingNotice(handle_, notes_->enabled());
  publish(isRunning_, true, &DesktopEngine::isRunningChanged);
  // The engine may return a null name; the session name is then empty.
  const char* name = api_.name(handle_);
  publish(sessionName_, name ? QString::fromUtf8(name) : QString(),
          &DesktopEngine::sessionNameChanged);
  // The port as it is now; tick publishes it again once the listener reports it.
  publish(port_, api_.port(handle_), &DesktopEngine::portChanged);
  // The engine gets the approved list on every start.
  pushApprovals();
  startPolling();
}

// Sets lastError and startFailure to the same reason. A changed setting or device list clears only
// the start failure, and a later successful start clears both.
void DesktopEngine::failStart(const QString& reason) {
  publish(lastError_, std::optional(reason), &DesktopEngine::lastErrorChanged);
  publish(startFailure_, std::optional(reason), &DesktopEngine::startFailureChanged);
}

void DesktopEngine::forgetStartFailure() {
  // Emits only when a failure was set, so unchanged settings do not signal.
  if (startFailure_)
    publish(startFailure_, std::optional<QString>(), &DesktopEngine::startFailureChanged);
}

void DesktopEngine::stopPolling() {
  // Returns at once when there is no timer, so stop can be called more than once.
  if (poll_ == nullptr) return;
  poll_->stop();
  poll_->deleteLater();
  poll_ = nullptr;
}

// Polling ends before the engine stops, so no tick queries it afterwards. The shown rows and the
// held reconnecting rows are both cleared, so nothing carries over into the next start.
void DesktopEngine::stop() {
  stopPolling();
  api_.stop(handle_);
  publish(isRunning_, false, &DesktopEngine::isRunningChanged);
  notes_->endSession();
  steadyPeers_.clear();
  publish(peers_, QList<Peer>(), &DesktopEngine::peersChanged);
  publish(speakerPipeReceiving_, false, &DesktopEngine::speakerPipeReceivingChanged);
  publish(micPipeProducing_, false, &DesktopEngine::micPipeProducingChanged);
}

void DesktopEngine::startPolling() {
  // Any earlier timer is removed first, so only one timer ever polls.
  stopPolling();
  // A child of the controller: the timer, and with it every tick, ends with the controller.
  poll_ = new QTimer(this);
  poll_->setInterval(kPollMs);
  connect(poll_, &QTimer::timeout, this, &DesktopEngine::tick);
  poll_->start();
}

// Every status field is published on each tick, its signal included, even when unchanged; only the
// port and the peer rows are compared first.
void DesktopEngine::tick() {
  kp_status_info status{};
  api_.status(handle_, &status);
  publish(speakerPipeReceiving_, status.speaker_active != 0,
          &DesktopEngine::speakerPipeReceivingChanged);
  publish(micPipeProducing_, status.mic_active != 0, &DesktopEngine::micPipeProducingChanged);
  publish(farPeak_, status.speaker_peak, &DesktopEngine::farPeakChanged);
  publish(micPeak_, status.mic_peak, &DesktopEngine::micPeakChanged);
  publish(underruns_, quint64{status.underruns}, &DesktopEngine::underrunsChanged);
  publish(activePhones_, qint64{status.active_phones}, &DesktopEngine::activePhonesChanged);
  publish(maxPhones_, qint64{status.max_phones}, &DesktopEngine::maxPhonesChanged);
  publish(admissionRejects_, quint64{status.admission_rejects},
          &DesktopEngine::admissionRejectsChanged);

  // The listener reports its port only once it is ready, which can be after the start returned.
  if (const quint16 bound = api_.port(handle_); bound != port_) {
    publish(port_, bound, &DesktopEngine::portChanged);
  }

  // The same-room groups are sent again on every tick.
  syncRoomMembers();

  const size_t n = api_.refreshPeers(handle_);
  QList<Peer> list;
  for (size_t i = 0; i < n; ++i) {
    kp_peer_info info{};
    // An entry the engine cannot read is skipped rather than shown empty.
    if (!api_.peerInfo(handle_, i, &info)) continue;
    list.append(peerFromInfo(info));
  }
  // The rows stay where they are while phones reconnect; the notes get the engine's own list.
  if (QList<Peer> shown = steadyPeers_.update(list); shown != peers_)
    publish(peers_, std::move(shown), &DesktopEngine::peersChanged);
  // The notes receive the list as read from the engine, without the held rows.
  notes_->noteRoster(list);
}

// Sends every recorded member with group 1 each time it runs.
void DesktopEngine::syncRoomMembers() {
  // Ids of phones that left are sent too; the engine refuses them and ids are never reused.
  for (const quint32 id : std::as_const(roomMembers_)) api_.setPeerRoomGroup(handle_, id, 1);
}

// Remembered phones ----------------------------------------------------------------------------

void DesktopEngine::loadRemembered() {
  const QVariant stored = defaults_.value(kRememberedKey);
  QList<QByteArray> read;
  // Only a list is read. One entry of another type empties what was read, so nothing is loaded and
  // nothing is written.
  if (stored.typeId() == QMetaType::QVariantList) {
    for (const QVariant& v : stored.toList()) {
      if (v.typeId() != QMetaType::QByteArray) {
        read.clear();
        break;
      }
      read.append(v.toByteArray());
    }
  }
  QList<QByteArray> kept;
  for (const QByteArray& id : std::as_const(read)) {
    // For example, a reserved id, a valid id and a 16-byte id are read as three and kept as one.
    if (id.size() == kDeviceIdSize && id != kReservedIdA && id != kReservedIdB) kept.append(id);
  }
  publish(remembered_, kept, &DesktopEngine::rememberedChanged);
  // The list is written back only when something was dropped; three read and one kept stores just
  // the one.
  if (kept.size() != read.size()) storeRemembered();
}

void DesktopEngine::storeRemembered() {
  QVariantList list;
  list.reserve(remembered_.size());
  // Stored as a list of byte arrays, the only form loadRemembered accepts.
  for (const QByteArray& id : std::as_const(remembered_)) list.append(id);
  defaults_.setValue(kRememberedKey, list);
  reportUnstoredSettings();
}

void DesktopEngine::remember(const QByteArray& fingerprint) {
  // A wrong-sized or already remembered id returns at once: no signal, no write, no push.
  if (fingerprint.size() != kDeviceIdSize || remembered_.contains(fingerprint)) return;
  QList<QByteArray> list = remembered_;
  list.append(fingerprint);
  publish(remembered_, std::move(list), &DesktopEngine::rememberedChanged);
  storeRemembered();
  pushApprovals();
}

// Always publishes, stores and pushes, even when the id was not remembered.
void DesktopEngine::forget(const QByteArray& fingerprint) {
  QList<QByteArray> list = remembered_;
  list.removeAll(fingerprint);
  publish(remembered_, std::move(list), &DesktopEngine::rememberedChanged);
  storeRemembered();
  pushApprovals();
}

void DesktopEngine::forgetAll() {
  publish(remembered_, QList<QByteArray>(), &DesktopEngine::rememberedChanged);
  storeRemembered();
  pushApprovals();
}

void DesktopEngine::pushApprovals() {
  // Remembering off or an empty list both send a null list with a count of 0.
  if (!rememberDevices_ || remembered_.isEmpty()) {
    api_.setApprovedDevices(handle_, nullptr, 0);
    return;
  }
  QByteArray ids;
  ids.reserve(remembered_.size() * kDeviceIdSize);
  for (const QByteArray& id : std::as_const(remembered_)) ids.append(id);
  // The ids are joined end to end, so two ids give 64 bytes and a count of 2.
  api_.setApprovedDevices(handle_, reinterpret_cast<const uint8_t*>(ids.constData()),
                          static_cast<size_t>(remembered_.size()));
}

// Phone rows and the notes switch --------------------------------------------------------------

void DesktopEngine::approvePeer(const Peer& peer) {
  // The engine approves the phone in any case; its id is kept only while remembering is on.
  api_.approvePeer(handle_, peer.id);
  if (rememberDevices_) remember(peer.fingerprint);
}

void DesktopEngine::rejectPeer(const Peer& peer) {
  api_.rejectPeer(handle_, peer.id);
  // The id is forgotten whatever the remember switch says.
  forget(peer.fingerprint);
}

// The set holds the phone's group so that tick sends it again; the engine is told at once as well.
void DesktopEngine::setPeerSameRoom(quint32 peerId, bool on) {
  if (on) {
    roomMembers_.insert(peerId);
  } else {
    roomMembers_.remove(peerId);
  }
  api_.setPeerRoomGroup(handle_, peerId, on ? 1 : 0);
}

void DesktopEngine::setPeerGain(quint32 peerId, float gain) {
  api_.setPeerGain(handle_, peerId, gain);
}

void DesktopEngine::setPeerMuted(quint32 peerId, bool muted) {
  api_.setPeerMuted(handle_, peerId, muted);
}

void DesktopEngine::setNotesCapturing(bool on) {
  // The engine's recording notice and the notes follow the same switch.
  api_.setRecordingNotice(handle_, on);
  notes_->setCapturing(on);
}

// Room check -----------------------------------------------------------------------------------

void DesktopEngine::startRoomCheck() {
  // A start while a check runs does nothing.
  if (roomCheckRunning_) return;
  // The old error and results are cleared before the attempt, so a refusal leaves no stale
  // results.
  publish(roomCheckError_, std::optional<QString>(), &DesktopEngine::roomCheckErrorChanged);
  publish(roomCheckResults_, QList<RoomCheck>(), &DesktopEngine::roomCheckResultsChanged);
  if (!api_.startRoomCheck(handle_)) {
    QString message;
    if (roomOutputUID_.isEmpty()) {
      message = QStringLiteral(
          "Choose a room speaker in Settings first — there is nothing for the check to play "
          "through.");
    } else {
      QString name = QStringLiteral("the room speaker");
      // The room output is looked up among the listed devices to name it; a uid that is not listed
      // keeps the generic name.
      const auto it =
          std::find_if(devices_.cbegin(), devices_.cend(),
                       [this](const AudioDevice& d) { return d.uid == roomOutputUID_; });
      if (it != devices_.cend()) name = it->name;
      message = name + QStringLiteral(" was chosen after this meeting ") +
                QStringLiteral("started, so it isn't open yet. Press Stop and Start ") +
                QStringLiteral("to use it.");
    }
    publish(roomCheckError_, std::optional(message), &DesktopEngine::roomCheckErrorChanged);
    return;
  }
  publish(roomCheckRunning_, true, &DesktopEngine::roomCheckRunningChanged);
  // The first poll comes one interval after the start.
  QTimer::singleShot(kPollMs, this, &DesktopEngine::pollRoomCheck);
}

void DesktopEngine::pollRoomCheck() {
  if (api_.roomCheckRunning(handle_)) {
    // While the engine is still busy, another single-shot poll is queued and nothing is read.
    QTimer::singleShot(kPollMs, this, &DesktopEngine::pollRoomCheck);
    return;
  }
  std::array<kp_room_check, kRoomCheckCapacity> records{};
  const size_t n =
      std::min(api_.roomCheckResults(handle_, records.data(), records.size()), records.size());
  QList<RoomCheck> results;
  for (size_t i = 0; i < n; ++i) {
    const kp_room_check& r = records[i];
    results.append({r.peer_id, textField(r.name, sizeof r.name), r.peak, r.heard});
  }
  // The results are published before running turns false, so a handler of runningChanged already
  // sees them.
  publish(roomCheckResults_, std::move(results), &DesktopEngine::roomCheckResultsChanged);
  publish(roomCheckRunning_, false, &DesktopEngine::roomCheckRunningChanged);
}

} // namespace orvane
