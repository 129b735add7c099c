#include "app/controller/engine_controller.h"

#include "app/base/user_defaults.h"
#include "app/controller/controller_texts.h"
#include "app/controller/meeting_notes_control.h"
#include "app/controller/own_devices.h"
#include "app/notes/meeting_notes.h"
#include "core/client/kp_pairing.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <openssl/ssl.h>
#include <vector>

namespace orvane {
namespace {

constexpr uint32_t kMaxPhones = 16;
// Phones that reconnect come back under new ids, each with a recording of its own.
constexpr size_t kLossRecordCapacity = 256;
constexpr size_t kErrorBufferSize = 512;
constexpr size_t kDeviceCapacity = 64;
constexpr int kPollMs = 200;
// A waiting phone repeats its Hello every 0.5 s and an active one sends audio every 10 ms: a
// phone not heard from for this long has lost its link.
constexpr double kSilentSeconds = 2.0;
constexpr int kDeviceIdSize = 32;
// The DTLS layer cannot present a longer pre-shared key; every handshake would fail silently.
constexpr qsizetype kMaxKeyBytes = PSK_MAX_PSK_LEN;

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
  p.answered = info.answered != 0;
  return p;
}

} // namespace

EngineController::EngineController(QObject* parent)
    : QObject(parent), api_(EngineApi::real()),
      settings_(std::make_unique<EngineSettings>(UserDefaults::standard())) {
  construct([this] {
    meetingNotes_ = new MeetingNotes(this);
    return controlOf(meetingNotes_);
  });
}

EngineController::EngineController(EngineApi api, UserDefaults& defaults,
                                   std::unique_ptr<MeetingNotes> notes, QObject* parent)
    : QObject(parent), api_(std::move(api)), settings_(std::make_unique<EngineSettings>(defaults)) {
  construct([this, &notes] {
    meetingNotes_ = notes.release();
    meetingNotes_->setParent(this);
    return controlOf(meetingNotes_);
  });
}

EngineController::EngineController(EngineApi api, UserDefaults& defaults,
                                   std::unique_ptr<NotesControl> notes, QObject* parent)
    : QObject(parent), api_(std::move(api)), settings_(std::make_unique<EngineSettings>(defaults)) {
  construct([&notes] { return std::move(notes); });
}

void EngineController::construct(const std::function<std::unique_ptr<NotesControl>()>& makeNotes) {
  handle_ = api_.create();
  notes_ = makeNotes();
  connect(settings_.get(), &EngineSettings::written, this,
          &EngineController::reportUnstoredSettings);
  connect(settings_.get(), &EngineSettings::startSettingChanged, this,
          &EngineController::forgetStartFailure);
  phones_ = std::make_unique<PhoneList>(*settings_);
  connect(settings_.get(), &EngineSettings::rememberDevicesChanged, this,
          &EngineController::pushApprovals);
  roomCheck_ = std::make_unique<RoomCheck>(api_, handle_, *settings_,
                                           [this](const QString& uid) -> std::optional<QString> {
                                             for (const AudioDevice& d : devices_)
                                               if (d.uid == uid) return d.name;
                                             return std::nullopt;
                                           });
  refreshDevices();
}

EngineController::~EngineController() {
  if (handle_ != nullptr) api_.destroy(handle_);
}

template <typename T>
void EngineController::publish(T& field, T value, void (EngineController::*changed)()) {
  // The poll runs five times a second; a view redraws only for a value that moved.
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
}

// Last error -----------------------------------------------------------------------------------

void EngineController::publishLastError(std::optional<QString> error, bool unstored) {
  lastErrorIsUnstored_ = error.has_value() && unstored;
  publish(lastError_, std::move(error), &EngineController::lastErrorChanged);
}

void EngineController::reportUnstoredSettings() {
  publish(settingsNotSaved_, settings_->writeFailure().value_or(QString()),
          &EngineController::settingsNotSavedChanged);
  if (std::optional<QString> failure = settings_->writeFailure()) {
    publishLastError(std::move(failure), true);
  } else if (lastErrorIsUnstored_) {
    // This write stored the earlier changes too.
    publishLastError(std::nullopt, false);
  }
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
  devices_ = std::move(list);
  emit devicesChanged();
  adoptOwnVirtualDevices();
}

void EngineController::adoptOwnVirtualDevices() {
  QSet<QString> uids;
  for (const AudioDevice& d : devices_) uids.insert(d.uid);
  if (uids.contains(kOwnSpeakerUID) && settings_->speakerPipeUID() == kLegacySpeakerUID)
    settings_->setSpeakerPipeUID(kOwnSpeakerUID);
  if (uids.contains(kOwnMicUID) && settings_->micPipeUID() == kLegacyMicUID)
    settings_->setMicPipeUID(kOwnMicUID);
}

QString EngineController::deviceName(const QString& uid) const {
  for (const AudioDevice& device : devices_)
    if (device.uid == uid) return device.name;
  if (uid == kOwnSpeakerUID) return kOwnSpeakerName;
  if (uid == kOwnMicUID) return kOwnMicName;
  return uid;
}

// Start, stop, poll ----------------------------------------------------------------------------

void EngineController::start() {
  if (isRunning_) return;

  // Refused before a notes session is opened: a 16-bit port would wrap into another one, and a
  // key the DTLS layer cannot present would fail every phone's handshake without a word.
  const qint64 configuredPort = settings_->configuredPort();
  if (!settings_->configuredPortWithinBounds()) {
    qWarning("start refused: %s", qUtf8Printable(ControllerTexts::portOutOfRange(configuredPort)));
    failStart(ControllerTexts::portUnusable(configuredPort));
    return;
  }
  QByteArray key = settings_->pairingKey().toUtf8();
  if (key.size() > kMaxKeyBytes) {
    qWarning("start refused: %s",
             qUtf8Printable(ControllerTexts::pairingCodeTooLong(key.size(), kMaxKeyBytes)));
    failStart(ControllerTexts::pairingCodeTooLongInWords(key.size(), kMaxKeyBytes));
    return;
  }
  if (key.size() < KP_PAIRING_KEY_MIN_LEN) {
    key.append(KP_PAIRING_KEY_MIN_LEN - key.size(), static_cast<char>(KP_PAIRING_KEY_FILLER));
  }

  std::array<char, kErrorBufferSize> error{};
  const QString folder = notes_->beginSession();

  const QByteArray speakerUid = settings_->speakerPipeUID().toUtf8();
  const QByteArray micUid = settings_->micPipeUID().toUtf8();
  const QByteArray roomUid = settings_->roomOutputUID().toUtf8();
  const QByteArray captureDir = QFile::encodeName(folder);
  kp_engine_config config{};
  config.speaker_uid = speakerUid.constData();
  config.mic_uid = micUid.constData();
  config.room_uid = roomUid.isEmpty() ? nullptr : roomUid.constData();
  config.name = nullptr;
  config.pairing_key = reinterpret_cast<const uint8_t*>(key.constData());
  config.pairing_key_len = static_cast<size_t>(key.size());
  config.port = static_cast<uint16_t>(configuredPort);
  config.max_phones = kMaxPhones;
  config.automix = settings_->automix() ? 1 : 0;
  config.auto_approve = settings_->autoApprove() ? 1 : 0;
  config.capture_dir = captureDir.constData();

  if (api_.start(handle_, &config, error.data(), error.size()) != 0) {
    const QString engineText = textField(error.data(), error.size());
    qWarning("start failed: %s", qUtf8Printable(engineText));
    failStart(startFailureInWords(api_.startFailure(handle_), engineText));
    notes_->abandonSession();
    return;
  }
  // A settings change still not on disk stays on screen; an earlier start's failure does not.
  const std::optional<QString> unstored = settings_->writeFailure();
  publishLastError(unstored, true);
  publishRecordingFailure(kp_status_info{}); // the last run's failure is not this one's
  forgetStartFailure();
  api_.setRecordingNotice(handle_, notes_->enabled());
  publish(isRunning_, true, &EngineController::isRunningChanged);
  publishSessionName();
  publish(port_, api_.port(handle_), &EngineController::portChanged);
  pushApprovals();
  startPolling();
}

void EngineController::failStart(const QString& inWords) {
  // The same sentence where the state is read and under Settings' last error.
  publishLastError(inWords, false);
  publish(startFailure_, std::optional(inWords), &EngineController::startFailureChanged);
}

QString EngineController::startFailureInWords(uint32_t reason, const QString& engineText) const {
  const auto port = static_cast<quint16>(settings_->configuredPort());
  switch (reason) {
  case KP_START_MISSING_CONFIGURATION:
    return ControllerTexts::engineNotSetUp();
  case KP_START_SHORT_KEY:
    return ControllerTexts::pairingCodeUnusable();
  case KP_START_PIPES_NOT_CHOSEN:
    return ControllerTexts::pipesNotChosen();
  case KP_START_SAME_DEVICE:
    return ControllerTexts::pipesAreOneDevice();
  case KP_START_ALREADY_RUNNING:
    return ControllerTexts::engineStillRunning();
  case KP_START_SPEAKER_MISSING:
    return ControllerTexts::speakerMissing(deviceName(settings_->speakerPipeUID()));
  case KP_START_MIC_MISSING:
    return ControllerTexts::microphoneMissing(deviceName(settings_->micPipeUID()));
  case KP_START_ROOM_MISSING:
    return ControllerTexts::roomSpeakerMissing(deviceName(settings_->roomOutputUID()));
  case KP_START_RATE_REFUSED:
    return ControllerTexts::rateRefused();
  case KP_START_DEVICE_REFUSED:
    return ControllerTexts::deviceRefused();
  case KP_START_PORT_TAKEN:
    return ControllerTexts::portTaken(port);
  case KP_START_PORT_REFUSED:
    return ControllerTexts::portRefused(port);
  case KP_START_LISTENER_FAILED:
    return ControllerTexts::portNotOpened(port);
  default: // the engine's own fault (KP_START_INTERNAL), or a reason this build does not know
    return ControllerTexts::engineFailed(engineText);
  }
}

void EngineController::forgetStartFailure() {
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
  phones_->clear();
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
  publish(port_, api_.port(handle_), &EngineController::portChanged);
  // DNS-SD renames the desktop when another on the network has its name: the window must tell
  // people the name their phones will find.
  publishSessionName();

  syncRoomMembers();

  const size_t n = api_.refreshPeers(handle_);
  QList<Peer> list;
  for (size_t i = 0; i < n; ++i) {
    kp_peer_info info{};
    if (!api_.peerInfo(handle_, i, &info)) continue;
    list.append(peerFromInfo(info));
  }
  // The notes get the engine's own list, without the rows held for reconnecting phones.
  phones_->showPolled(list);
  notes_->noteRoster(list);
}

void EngineController::publishSessionName() {
  const char* name = api_.name(handle_);
  publish(sessionName_, name ? QString::fromUtf8(name) : QString(),
          &EngineController::sessionNameChanged);
}

void EngineController::publishRecordingFailure(const kp_status_info& status) {
  QString failure;
  if (status.recording_failing != 0) {
    failure = ControllerTexts::recordingsNotSaved(
        QString::fromLocal8Bit(std::strerror(status.recording_error)));
  }
  publish(recordingFailure_, std::move(failure), &EngineController::recordingFailureChanged);
}

void EngineController::syncRoomMembers() {
  // Ids of phones that left are sent too; the engine refuses them and ids are never reused.
  for (const quint32 id : std::as_const(roomMembers_)) api_.setPeerRoomGroup(handle_, id, 1);
}

void EngineController::pushApprovals() {
  const QList<QByteArray>& remembered = phones_->remembered();
  if (!settings_->rememberDevices() || remembered.isEmpty()) {
    api_.setApprovedDevices(handle_, nullptr, 0);
    return;
  }
  QByteArray ids;
  ids.reserve(remembered.size() * kDeviceIdSize);
  for (const QByteArray& id : remembered) ids.append(id);
  api_.setApprovedDevices(handle_, reinterpret_cast<const uint8_t*>(ids.constData()),
                          static_cast<size_t>(remembered.size()));
}

// Phone rows, settings and the notes switch ----------------------------------------------------

// The engine's per-phone calls answer false for a phone that was in no state to take them; the
// rows show only what the next poll reports, so their answers are not looked at here, except
// Allow's.

void EngineController::approvePeer(const Peer& peer) {
  // A phone the engine did not let in (one that went away while it waited, or a row held while
  // it may reconnect) is not let in later on its device id: only a phone let in is remembered.
  if (!api_.approvePeer(handle_, peer.id)) return;
  if (settings_->rememberDevices() && phones_->remember(peer.fingerprint)) pushApprovals();
}

void EngineController::rejectPeer(const Peer& peer) {
  api_.rejectPeer(handle_, peer.id);
  phones_->forget(peer.fingerprint);
  pushApprovals();
}

void EngineController::forgetAll() {
  phones_->forgetAll();
  pushApprovals();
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

} // namespace orvane
