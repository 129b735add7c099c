#include "app/controller/engine_controller.h"

#include "app/base/user_defaults.h"
#include "app/controller/meeting_notes_control.h"
#include "app/notes/meeting_notes.h"
#include "core/client/kp_pairing.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

const QString kOwnSpeakerUID = QStringLiteral("nl.vardmoor.orvane.speaker");
const QString kOwnMicUID = QStringLiteral("nl.vardmoor.orvane.microphone");
// The names the plug-in gives its two devices, shown before they are installed.
const QString kOwnSpeakerName = QStringLiteral("Orvane Speaker");
const QString kOwnMicName = QStringLiteral("Orvane Microphone");
// The outside loopback device that earlier setups used as the two pipes.
const QString kLegacySpeakerUID = QStringLiteral("LegacyLoop16ch_UID");
const QString kLegacyMicUID = QStringLiteral("LegacyLoop2ch_UID");

const QString kSpeakerPipeKey = QStringLiteral("speakerPipeUID");
const QString kRoomOutputKey = QStringLiteral("roomOutputUID");
const QString kMicPipeKey = QStringLiteral("micPipeUID");
const QString kAutoApproveKey = QStringLiteral("autoApprove");
const QString kPairingKeyKey = QStringLiteral("pairingKey");
const QString kPortKey = QStringLiteral("port");
const QString kAutomixKey = QStringLiteral("automix");
const QString kRememberDevicesKey = QStringLiteral("rememberDevices");
const QString kRememberedKey = QStringLiteral("approvedFingerprints");

constexpr qint64 kDefaultPort = 7443;
constexpr uint32_t kMaxPhones = 16;
// Phones that reconnect come back under new ids, each with a recording of its own.
constexpr size_t kLossRecordCapacity = 256;
constexpr size_t kErrorBufferSize = 512;
constexpr size_t kDeviceCapacity = 64;
constexpr size_t kRoomCheckCapacity = 8;
constexpr int kPollMs = 200;
// A waiting phone repeats its Hello every 0.5 s and an active one sends audio every 10 ms: a
// phone not heard from for this long has lost its link.
constexpr double kSilentSeconds = 2.0;
constexpr int kDeviceIdSize = 32;
// The DTLS layer cannot present a longer pre-shared key; every handshake would fail silently.
constexpr qsizetype kMaxKeyBytes = PSK_MAX_PSK_LEN;

// Two device ids that are never remembered: 0xC0...0xDF and 0xA0...0xBF.
QByteArray ascendingId(uchar first) {
  QByteArray id(kDeviceIdSize, Qt::Uninitialized);
  for (int i = 0; i < kDeviceIdSize; ++i) id[i] = static_cast<char>(first + i);
  return id;
}
const QByteArray kReservedIdA = ascendingId(0xC0);
const QByteArray kReservedIdB = ascendingId(0xA0);

QString textField(const char* chars, size_t capacity) {
  return QString::fromUtf8(chars, static_cast<qsizetype>(strnlen(chars, capacity)));
}

// Whether another program holds a UDP port, tried the way the engine's listener binds it: one
// socket for both families where the host has IPv6, else IPv4.
bool udpPortTaken(quint16 port) {
  if (port == 0) return false;
  for (const int family : {AF_INET6, AF_INET}) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = 0;
    if (family == AF_INET6) {
      const int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(port);
      any.sin6_addr = in6addr_any;
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    } else {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(port);
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    const int error = errno;
    ::close(fd);
    if (rc == 0) return false;
    if (error == EADDRINUSE) return true;
  }
  return false;
}

static_assert(Peer::State::idle == Peer::State{KP_PEER_IDLE} &&
              Peer::State::handshaking == Peer::State{KP_PEER_HANDSHAKING} &&
              Peer::State::awaitingApproval == Peer::State{KP_PEER_AWAITING_APPROVAL} &&
              Peer::State::active == Peer::State{KP_PEER_ACTIVE} &&
              Peer::State::rejected == Peer::State{KP_PEER_REJECTED} &&
              Peer::State::closed == Peer::State{KP_PEER_CLOSED});

Peer peerFromInfo(const kp_peer_info& info) {
  Peer p;
  p.id = info.peer_id;
  p.name = textField(info.name, sizeof info.name);
  p.fingerprint = QByteArray(reinterpret_cast<const char*>(info.device_id), sizeof info.device_id);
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
  p.silent = info.seconds_silent > kSilentSeconds;
  return p;
}

} // namespace

EngineController::EngineController(QObject* parent)
    : QObject(parent), api_(EngineApi::real()), defaults_(UserDefaults::standard()) {
  construct([this] {
    meetingNotes_ = new MeetingNotes(this);
    return controlOf(meetingNotes_);
  });
}

EngineController::EngineController(EngineApi api, UserDefaults& defaults,
                                   std::unique_ptr<MeetingNotes> notes, QObject* parent)
    : QObject(parent), api_(std::move(api)), defaults_(defaults) {
  construct([this, &notes] {
    meetingNotes_ = notes.release();
    meetingNotes_->setParent(this);
    return controlOf(meetingNotes_);
  });
}

EngineController::EngineController(EngineApi api, UserDefaults& defaults,
                                   std::unique_ptr<NotesControl> notes, QObject* parent)
    : QObject(parent), api_(std::move(api)), defaults_(defaults) {
  construct([&notes] { return std::move(notes); });
}

void EngineController::construct(const std::function<std::unique_ptr<NotesControl>()>& makeNotes) {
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
  // The person names and the notes settings are written to the same store, not through here.
  defaultsObserver_ = defaults_.addWriteObserver([this] { reportUnstoredSettings(); });
  loadRemembered();
  refreshDevices();
}

QString EngineController::defaultPairingKey() {
  return QStringLiteral(ORVANE_DEFAULT_PAIRING_CODE);
}

EngineController::~EngineController() {
  defaults_.removeWriteObserver(defaultsObserver_);
  if (handle_ != nullptr) api_.destroy(handle_);
}

template <typename T>
void EngineController::publish(T& field, T value, void (EngineController::*changed)()) {
  // The poll runs five times a second; a view redraws only for a value that moved.
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
}

template <typename T>
void EngineController::publishAlways(T& field, T value, void (EngineController::*changed)()) {
  field = std::move(value);
  emit(this->*changed)();
}

// Settings -------------------------------------------------------------------------------------

template <typename T>
void EngineController::storeSetting(const QString& key, T& field, T value,
                                    void (EngineController::*changed)()) {
  defaults_.setValue(key, QVariant::fromValue(value));
  publishAlways(field, std::move(value), changed);
  reportUnstoredSettings();
}

std::optional<QString> EngineController::unstoredSettings() const {
  if (const std::optional<AppError>& failure = defaults_.lastWriteError())
    return QStringLiteral("settings not saved: ") + failure->description;
  return std::nullopt;
}

QString EngineController::settingsReadFailure() const {
  if (const std::optional<AppError>& failure = defaults_.readError())
    return failure->description + QStringLiteral(" — the settings are back to their defaults");
  return QString();
}

void EngineController::reportUnstoredSettings() {
  const QString unstored = QStringLiteral("settings not saved: ");
  if (const std::optional<QString> failure = unstoredSettings()) {
    publish(lastError_, failure, &EngineController::lastErrorChanged);
  } else if (lastError_ && lastError_->startsWith(unstored)) {
    // This write stored the earlier changes too.
    publish(lastError_, std::optional<QString>(), &EngineController::lastErrorChanged);
  }
}

void EngineController::setSpeakerPipeUID(const QString& uid) {
  if (uid != speakerPipeUID_) forgetStartFailure();
  storeSetting(kSpeakerPipeKey, speakerPipeUID_, uid, &EngineController::speakerPipeUIDChanged);
}

void EngineController::setRoomOutputUID(const QString& uid) {
  if (uid != roomOutputUID_) forgetStartFailure();
  storeSetting(kRoomOutputKey, roomOutputUID_, uid, &EngineController::roomOutputUIDChanged);
}

void EngineController::setMicPipeUID(const QString& uid) {
  if (uid != micPipeUID_) forgetStartFailure();
  storeSetting(kMicPipeKey, micPipeUID_, uid, &EngineController::micPipeUIDChanged);
}

void EngineController::setAutoApprove(bool on) {
  storeSetting(kAutoApproveKey, autoApprove_, on, &EngineController::autoApproveChanged);
}

void EngineController::setPairingKey(const QString& key) {
  if (key != pairingKey_) forgetStartFailure();
  storeSetting(kPairingKeyKey, pairingKey_, key, &EngineController::pairingKeyChanged);
}

void EngineController::setConfiguredPort(qint64 port) {
  if (port != configuredPort_) forgetStartFailure();
  storeSetting(kPortKey, configuredPort_, port, &EngineController::configuredPortChanged);
}

void EngineController::setAutomix(bool on) {
  storeSetting(kAutomixKey, automix_, on, &EngineController::automixChanged);
}

void EngineController::setRememberDevices(bool on) {
  storeSetting(kRememberDevicesKey, rememberDevices_, on,
               &EngineController::rememberDevicesChanged);
  pushApprovals();
}

// Devices --------------------------------------------------------------------------------------

void EngineController::refreshDevices() {
  std::vector<kp_audio_device> records(kDeviceCapacity); // value-initialised: all bytes zero
  const size_t n =
      std::min(api_.listAudioDevices(records.data(), kDeviceCapacity), kDeviceCapacity);
  QList<AudioDevice> list;
  list.reserve(static_cast<qsizetype>(n));
  for (size_t i = 0; i < n; ++i) {
    const kp_audio_device& r = records[i];
    list.append({textField(r.uid, sizeof r.uid), textField(r.name, sizeof r.name), r.in_channels,
                 r.out_channels});
  }
  if (list != devices_) forgetStartFailure();
  publishAlways(devices_, std::move(list), &EngineController::devicesChanged);
  adoptOwnVirtualDevices();
}

void EngineController::adoptOwnVirtualDevices() {
  QSet<QString> uids;
  for (const AudioDevice& d : devices_) uids.insert(d.uid);
  if (uids.contains(kOwnSpeakerUID) && speakerPipeUID_ == kLegacySpeakerUID) {
    setSpeakerPipeUID(kOwnSpeakerUID);
  }
  if (uids.contains(kOwnMicUID) && micPipeUID_ == kLegacyMicUID) setMicPipeUID(kOwnMicUID);
}

// Start, stop, poll ----------------------------------------------------------------------------

void EngineController::start() {
  if (isRunning_) return;

  // Refused before a notes session is opened: a 16-bit port would wrap into another one, and a
  // key the DTLS layer cannot present would fail every phone's handshake without a word.
  if (configuredPort_ < 0 || configuredPort_ > 65535) {
    failStart(QStringLiteral("port %1 is outside 0...65535").arg(configuredPort_));
    return;
  }
  QByteArray key = pairingKey_.toUtf8();
  if (key.size() > kMaxKeyBytes) {
    failStart(QStringLiteral("pairing code too long: %1 bytes, at most %2")
                  .arg(key.size())
                  .arg(kMaxKeyBytes));
    return;
  }
  if (key.size() < KP_PAIRING_KEY_MIN_LEN) {
    key.append(KP_PAIRING_KEY_MIN_LEN - key.size(), static_cast<char>(KP_PAIRING_KEY_FILLER));
  }

  std::array<char, kErrorBufferSize> error{};
  const QString folder = notes_->beginSession();

  const QByteArray speakerUid = speakerPipeUID_.toUtf8();
  const QByteArray micUid = micPipeUID_.toUtf8();
  const QByteArray roomUid = roomOutputUID_.toUtf8();
  const QByteArray captureDir = QFile::encodeName(folder);
  kp_engine_config config{};
  config.speaker_uid = speakerUid.constData();
  config.mic_uid = micUid.constData();
  config.room_uid = roomOutputUID_.isEmpty() ? nullptr : roomUid.constData();
  config.name = nullptr;
  config.pairing_key = reinterpret_cast<const uint8_t*>(key.constData());
  config.pairing_key_len = static_cast<size_t>(key.size());
  config.port = static_cast<uint16_t>(configuredPort_);
  config.max_phones = kMaxPhones;
  config.automix = automix_ ? 1 : 0;
  config.auto_approve = autoApprove_ ? 1 : 0;
  config.capture_dir = captureDir.constData();

  if (api_.start(handle_, &config, error.data(), error.size()) != 0) {
    failStart(textField(error.data(), error.size()));
    notes_->abandonSession();
    return;
  }
  // A settings change still not on disk stays on screen; an earlier start's failure does not.
  publish(lastError_, unstoredSettings(), &EngineController::lastErrorChanged);
  publishRecordingFailure(kp_status_info{}); // the last run's failure is not this one's
  forgetStartFailure();
  api_.setRecordingNotice(handle_, notes_->enabled());
  publish(isRunning_, true, &EngineController::isRunningChanged);
  const char* name = api_.name(handle_);
  publish(sessionName_, name ? QString::fromUtf8(name) : QString(),
          &EngineController::sessionNameChanged);
  publish(port_, api_.port(handle_), &EngineController::portChanged);
  pushApprovals();
  startPolling();
}

void EngineController::failStart(const QString& reason) {
  publish(lastError_, std::optional(reason), &EngineController::lastErrorChanged);
  publish(startFailure_, std::optional(startFailureInWords(reason)),
          &EngineController::startFailureChanged);
}

QString EngineController::deviceName(const QString& uid) const {
  for (const AudioDevice& device : devices_)
    if (device.uid == uid) return device.name;
  if (uid == kOwnSpeakerUID) return kOwnSpeakerName;
  if (uid == kOwnMicUID) return kOwnMicName;
  return uid;
}

// The engine's texts name what failed for a log; the window says what it means and what to do.
QString EngineController::startFailureInWords(const QString& engineText) const {
  const auto missing = [&](const char* prefix) -> std::optional<QString> {
    const QString p = QString::fromLatin1(prefix);
    if (!engineText.startsWith(p)) return std::nullopt;
    return deviceName(engineText.mid(p.size()));
  };
  if (const auto name = missing("speaker pipe not found: "))
    return QStringLiteral("The speaker device \"%1\" is missing. Install the audio devices, "
                          "or choose another meeting app speaker in Settings.")
        .arg(*name);
  if (const auto name = missing("mic pipe not found: "))
    return QStringLiteral("The microphone device \"%1\" is missing. Install the audio "
                          "devices, or choose another meeting app microphone in Settings.")
        .arg(*name);
  if (const auto name = missing("room output not found: "))
    return QStringLiteral("The room speaker \"%1\" is missing. Connect it, or set the room "
                          "speaker to None in Settings.")
        .arg(*name);
  if (engineText.startsWith(QStringLiteral("speaker and mic pipes are the same device")))
    return QStringLiteral("The meeting app speaker and microphone are the same device. Choose "
                          "two different devices in Settings.");
  if (configuredPort_ < 0 || configuredPort_ > 65535)
    return QStringLiteral("Port %1 cannot be used: a port is a number from 0 to 65535. Choose "
                          "another port in Settings.")
        .arg(configuredPort_);
  if (engineText.startsWith(QStringLiteral("pairing code too long")))
    return QStringLiteral("The pairing code is too long: %1 bytes, at most %2. Choose a shorter "
                          "code in Settings.")
        .arg(pairingKey_.toUtf8().size())
        .arg(kMaxKeyBytes);
  if (engineText == QStringLiteral("listener failed") ||
      engineText.startsWith(QStringLiteral("could not bind UDP port"))) {
    const auto port = static_cast<quint16>(configuredPort_);
    if (udpPortTaken(port))
      return QStringLiteral("UDP port %1 is taken by another program. Quit that program, or "
                            "choose another port in Settings.")
          .arg(port);
    return QStringLiteral("Orvane could not open UDP port %1 for the phones. Press Start to try "
                          "again, or choose another port in Settings.")
        .arg(port);
  }
  return engineText;
}

void EngineController::forgetStartFailure() {
  if (startFailure_)
    publish(startFailure_, std::optional<QString>(), &EngineController::startFailureChanged);
}

void EngineController::stopPolling() {
  if (pollTimer_ == nullptr) return;
  pollTimer_->stop();
  pollTimer_->deleteLater();
  pollTimer_ = nullptr;
}

void EngineController::stop() {
  stopPolling();
  api_.stop(handle_);
  publish(isRunning_, false, &EngineController::isRunningChanged);
  if (api_.recordingLosses) {
    std::vector<kp_recording_loss> records(kLossRecordCapacity);
    const size_t n =
        std::min(api_.recordingLosses(handle_, records.data(), records.size()), records.size());
    QMap<quint32, double> losses;
    for (size_t i = 0; i < n; ++i) losses.insert(records[i].peer_id, records[i].lost_seconds);
    if (!losses.isEmpty()) notes_->noteRecordingLosses(losses);
  }
  notes_->endSession();
  steadyPeers_.clear();
  publish(peers_, QList<Peer>(), &EngineController::peersChanged);
  publish(speakerPipeReceiving_, false, &EngineController::speakerPipeReceivingChanged);
  publish(micPipeProducing_, false, &EngineController::micPipeProducingChanged);
  // Nothing flows once stopped: a level left standing would read as sound still passing.
  publish(farPeak_, 0.0f, &EngineController::farPeakChanged);
  publish(micPeak_, 0.0f, &EngineController::micPeakChanged);
}

void EngineController::startPolling() {
  stopPolling();
  // A child of the controller: the timer, and with it every poll, ends with the controller.
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(kPollMs);
  connect(pollTimer_, &QTimer::timeout, this, &EngineController::poll);
  pollTimer_->start();
}

void EngineController::poll() {
  kp_status_info status{};
  api_.status(handle_, &status);
  publish(speakerPipeReceiving_, status.speaker_active != 0,
          &EngineController::speakerPipeReceivingChanged);
  publish(micPipeProducing_, status.mic_active != 0, &EngineController::micPipeProducingChanged);
  publish(farPeak_, status.speaker_peak, &EngineController::farPeakChanged);
  publish(micPeak_, status.mic_peak, &EngineController::micPeakChanged);
  publish(underruns_, quint64{status.underruns}, &EngineController::underrunsChanged);
  publish(activePhones_, qint64{status.active_phones}, &EngineController::activePhonesChanged);
  publish(maxPhones_, qint64{status.max_phones}, &EngineController::maxPhonesChanged);
  publish(admissionRejects_, quint64{status.admission_rejects},
          &EngineController::admissionRejectsChanged);
  publishRecordingFailure(status);

  // The listener reports its port only once it is ready, which can be after the start returned.
  if (const quint16 bound = api_.port(handle_); bound != port_) {
    publish(port_, bound, &EngineController::portChanged);
  }

  syncRoomMembers();

  const size_t n = api_.refreshPeers(handle_);
  QList<Peer> list;
  for (size_t i = 0; i < n; ++i) {
    kp_peer_info info{};
    if (!api_.peerInfo(handle_, i, &info)) continue;
    list.append(peerFromInfo(info));
  }
  // The rows stay where they are while phones reconnect; the notes get the engine's own list.
  if (QList<Peer> shown = steadyPeers_.update(list); shown != peers_)
    publish(peers_, std::move(shown), &EngineController::peersChanged);
  notes_->noteRoster(list);
}

void EngineController::publishRecordingFailure(const kp_status_info& status) {
  QString failure;
  if (status.recording_failing != 0) {
    failure = QStringLiteral("Recordings are not being saved: %1")
                  .arg(QString::fromLocal8Bit(std::strerror(status.recording_error)));
  }
  if (failure != recordingFailure_)
    publish(recordingFailure_, std::move(failure), &EngineController::recordingFailureChanged);
}

void EngineController::syncRoomMembers() {
  // Ids of phones that left are sent too; the engine refuses them and ids are never reused.
  for (const quint32 id : std::as_const(roomMembers_)) api_.setPeerRoomGroup(handle_, id, 1);
}

// Remembered phones ----------------------------------------------------------------------------

void EngineController::loadRemembered() {
  const QVariant stored = defaults_.value(kRememberedKey);
  QList<QByteArray> read;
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
    if (id.size() == kDeviceIdSize && id != kReservedIdA && id != kReservedIdB) kept.append(id);
  }
  publish(remembered_, kept, &EngineController::rememberedChanged);
  if (kept.size() != read.size()) storeRemembered();
}

void EngineController::storeRemembered() {
  QVariantList list;
  list.reserve(remembered_.size());
  for (const QByteArray& id : std::as_const(remembered_)) list.append(id);
  defaults_.setValue(kRememberedKey, list);
  reportUnstoredSettings();
}

void EngineController::remember(const QByteArray& fingerprint) {
  if (fingerprint.size() != kDeviceIdSize || remembered_.contains(fingerprint)) return;
  QList<QByteArray> list = remembered_;
  list.append(fingerprint);
  publish(remembered_, std::move(list), &EngineController::rememberedChanged);
  storeRemembered();
  pushApprovals();
}

void EngineController::forget(const QByteArray& fingerprint) {
  QList<QByteArray> list = remembered_;
  list.removeAll(fingerprint);
  publish(remembered_, std::move(list), &EngineController::rememberedChanged);
  storeRemembered();
  pushApprovals();
}

void EngineController::forgetAll() {
  publish(remembered_, QList<QByteArray>(), &EngineController::rememberedChanged);
  storeRemembered();
  pushApprovals();
}

void EngineController::pushApprovals() {
  if (!rememberDevices_ || remembered_.isEmpty()) {
    api_.setApprovedDevices(handle_, nullptr, 0);
    return;
  }
  QByteArray ids;
  ids.reserve(remembered_.size() * kDeviceIdSize);
  for (const QByteArray& id : std::as_const(remembered_)) ids.append(id);
  api_.setApprovedDevices(handle_, reinterpret_cast<const uint8_t*>(ids.constData()),
                          static_cast<size_t>(remembered_.size()));
}

// Phone rows and the notes switch --------------------------------------------------------------

// The engine's per-phone calls answer false only for a phone that has left since the last poll;
// the next poll shows it gone, so their answers are not looked at here, except Allow's.

void EngineController::approvePeer(const Peer& peer) {
  // A phone that has left (a row held while it may reconnect) is not let in later on its
  // device id: only the phone the user saw waiting is remembered.
  if (!api_.approvePeer(handle_, peer.id)) return;
  if (rememberDevices_) remember(peer.fingerprint);
}

void EngineController::rejectPeer(const Peer& peer) {
  api_.rejectPeer(handle_, peer.id);
  forget(peer.fingerprint);
}

void EngineController::setPeerSameRoom(quint32 peerId, bool on) {
  if (on) {
    roomMembers_.insert(peerId);
  } else {
    roomMembers_.remove(peerId);
  }
  api_.setPeerRoomGroup(handle_, peerId, on ? 1 : 0);
}

void EngineController::setPeerGain(quint32 peerId, float gain) {
  api_.setPeerGain(handle_, peerId, gain);
}

void EngineController::setPeerMuted(quint32 peerId, bool muted) {
  api_.setPeerMuted(handle_, peerId, muted);
}

void EngineController::setNotesCapturing(bool on) {
  api_.setRecordingNotice(handle_, on);
  notes_->setCapturing(on);
}

// Room check -----------------------------------------------------------------------------------

void EngineController::startRoomCheck() {
  if (roomCheckRunning_) return;
  publish(roomCheckError_, std::optional<QString>(), &EngineController::roomCheckErrorChanged);
  publish(roomCheckResults_, QList<RoomCheck>(), &EngineController::roomCheckResultsChanged);
  if (!api_.startRoomCheck(handle_)) {
    QString message;
    if (roomOutputUID_.isEmpty()) {
      message = QStringLiteral(
          "Choose a room speaker in Settings first — there is nothing for the check to play "
          "through.");
    } else {
      QString name = QStringLiteral("the room speaker");
      const auto it =
          std::find_if(devices_.cbegin(), devices_.cend(),
                       [this](const AudioDevice& d) { return d.uid == roomOutputUID_; });
      if (it != devices_.cend()) name = it->name;
      message = name + QStringLiteral(" was chosen after this meeting ") +
                QStringLiteral("started, so it isn't open yet. Press Stop and Start ") +
                QStringLiteral("to use it.");
    }
    publish(roomCheckError_, std::optional(message), &EngineController::roomCheckErrorChanged);
    return;
  }
  publish(roomCheckRunning_, true, &EngineController::roomCheckRunningChanged);
  QTimer::singleShot(kPollMs, this, &EngineController::pollRoomCheck);
}

void EngineController::pollRoomCheck() {
  if (api_.roomCheckRunning(handle_)) {
    QTimer::singleShot(kPollMs, this, &EngineController::pollRoomCheck);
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
  publish(roomCheckResults_, std::move(results), &EngineController::roomCheckResultsChanged);
  publish(roomCheckRunning_, false, &EngineController::roomCheckRunningChanged);
}

} // namespace orvane
