#include "app/controller/engine_settings.h"

#include "app/base/user_defaults.h"
#include "app/controller/controller_texts.h"
#include "app/controller/own_devices.h"

#include <QVariant>

namespace orvane {
namespace {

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

} // namespace

EngineSettings::EngineSettings(UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults),
      speakerPipeUID_(defaults.text(kSpeakerPipeKey, kOwnSpeakerUID)),
      roomOutputUID_(defaults.text(kRoomOutputKey, QString())),
      micPipeUID_(defaults.text(kMicPipeKey, kOwnMicUID)),
      autoApprove_(defaults.boolean(kAutoApproveKey, false)),
      pairingKey_(defaults.text(kPairingKeyKey, defaultPairingKey())),
      configuredPort_(defaults.integer(kPortKey, kDefaultPort)),
      automix_(defaults.boolean(kAutomixKey, true)),
      rememberDevices_(defaults.boolean(kRememberDevicesKey, true)) {
  // The person names and the notes settings are written to the same store, not through here.
  writeObserver_ = defaults_.addWriteObserver([this] { emit written(); });
}

EngineSettings::~EngineSettings() { defaults_.removeWriteObserver(writeObserver_); }

QString EngineSettings::defaultPairingKey() { return QStringLiteral(ORVANE_DEFAULT_PAIRING_CODE); }

template <typename T>
void EngineSettings::store(const QString& key, T& field, T value,
                           void (EngineSettings::*changed)()) {
  defaults_.setValue(key, QVariant::fromValue(value));
  field = std::move(value);
  emit(this->*changed)();
}

template <typename T>
void EngineSettings::storeStartSetting(const QString& key, T& field, T value,
                                       void (EngineSettings::*changed)()) {
  if (value != field) emit startSettingChanged();
  store(key, field, std::move(value), changed);
}

void EngineSettings::setSpeakerPipeUID(const QString& uid) {
  storeStartSetting(kSpeakerPipeKey, speakerPipeUID_, uid, &EngineSettings::speakerPipeUIDChanged);
}

void EngineSettings::setRoomOutputUID(const QString& uid) {
  storeStartSetting(kRoomOutputKey, roomOutputUID_, uid, &EngineSettings::roomOutputUIDChanged);
}

void EngineSettings::setMicPipeUID(const QString& uid) {
  storeStartSetting(kMicPipeKey, micPipeUID_, uid, &EngineSettings::micPipeUIDChanged);
}

void EngineSettings::setAutoApprove(bool on) {
  store(kAutoApproveKey, autoApprove_, on, &EngineSettings::autoApproveChanged);
}

void EngineSettings::setPairingKey(const QString& key) {
  storeStartSetting(kPairingKeyKey, pairingKey_, key, &EngineSettings::pairingKeyChanged);
}

void EngineSettings::setConfiguredPort(qint64 port) {
  storeStartSetting(kPortKey, configuredPort_, port, &EngineSettings::configuredPortChanged);
}

void EngineSettings::setAutomix(bool on) {
  store(kAutomixKey, automix_, on, &EngineSettings::automixChanged);
}

void EngineSettings::setRememberDevices(bool on) {
  store(kRememberDevicesKey, rememberDevices_, on, &EngineSettings::rememberDevicesChanged);
}

QString EngineSettings::readFailure() const {
  if (const std::optional<AppError>& failure = defaults_.readError())
    return ControllerTexts::settingsNotRead(failure->description);
  return QString();
}

std::optional<QString> EngineSettings::writeFailure() const {
  if (const std::optional<AppError>& failure = defaults_.lastWriteError())
    return ControllerTexts::settingsNotSaved(failure->description);
  return std::nullopt;
}

QList<QByteArray> EngineSettings::storedPhoneIds() const {
  const QVariant stored = defaults_.value(kRememberedKey);
  if (stored.typeId() != QMetaType::QVariantList) return {};
  QList<QByteArray> ids;
  for (const QVariant& v : stored.toList()) {
    if (v.typeId() != QMetaType::QByteArray) return {};
    ids.append(v.toByteArray());
  }
  return ids;
}

void EngineSettings::storePhoneIds(const QList<QByteArray>& ids) {
  QVariantList list;
  list.reserve(ids.size());
  for (const QByteArray& id : ids) list.append(id);
  defaults_.setValue(kRememberedKey, list);
}

} // namespace orvane
