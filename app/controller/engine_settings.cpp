/*
 * Loads and stores the engine's settings through a single static table of typed rows, one per
 * setting. The constructor walks the table once, filling each field through the readValue overload
 * that matches its type. Each setter finds its row by member pointer and hands it to assign, which
 * writes the store and emits the signals. The port bounds are checked only when
 * configuredPortWithinBounds is asked, and the remembered phone ids are stored under their own key
 * outside the table. A write observer on the store turns every store write into `written` until
 * the destructor removes it.
 */
#include "app/controller/engine_settings.h"

#include "app/base/user_defaults.h"
#include "app/controller/controller_texts.h"
#include "app/controller/own_devices.h"

#include <QVariant>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvane {
namespace {

// The remembered phone ids are kept under this key as a list of byte arrays, outside the settings
// table, by storedPhoneIds and storePhoneIds.
const QString kRememberedKey = QStringLiteral("approvedFingerprints");

// A setting's stored value, by its type; a value of another type gives the fallback.
QString readValue(const UserDefaults& d, const QString& key, const QString& fallback) {
  return d.text(key, fallback);
}
bool readValue(const UserDefaults& d, const QString& key, bool fallback) {
  return d.boolean(key, fallback);
}
qint64 readValue(const UserDefaults& d, const QString& key, qint64 fallback) {
  return d.integer(key, fallback);
}

} // namespace

// One setting: the key it is stored under (kept as the stored file has it), its value, its
// default, the bounds a start needs it within (none: any value), whether the engine's start
// reads it, and its change signal.
template <typename T>
struct EngineSettings::Setting {
  QString key;
  // The member that construction fills and assign updates; setting() also uses it to find this
  // row.
  T EngineSettings::*field;
  // A plain function pointer, so a captureless lambda converts to it only when it returns exactly
  // T: the port row must return qint64{7443}, because a lambda returning int would not convert.
  T (*fallback)();
  std::optional<std::pair<T, T>> bounds;
  // Only rows with this set make assign emit startSettingChanged.
  bool readByStart;
  void (EngineSettings::*changed)();
};

// Every setting, in the order they are read.
const auto& EngineSettings::table() {
  using S = EngineSettings;
  // A tuple rather than an array because the rows differ in type; the static is built on the first
  // call and lives for the run, so the references setting() returns stay valid.
  static const std::tuple settings{
      Setting<QString>{QStringLiteral("speakerPipeUID"), &S::speakerPipeUID_,
                       [] { return QString(kOwnSpeakerUID); }, std::nullopt, true,
                       &S::speakerPipeUIDChanged},
      Setting<QString>{QStringLiteral("roomOutputUID"), &S::roomOutputUID_,
                       [] { return QString(); }, std::nullopt, true, &S::roomOutputUIDChanged},
      Setting<QString>{QStringLiteral("micPipeUID"), &S::micPipeUID_,
                       [] { return QString(kOwnMicUID); }, std::nullopt, true,
                       &S::micPipeUIDChanged},
      Setting<bool>{QStringLiteral("autoApprove"), &S::autoApprove_, [] { return false; },
                    std::nullopt, false, &S::autoApproveChanged},
      Setting<QString>{QStringLiteral("pairingKey"), &S::pairingKey_, &S::defaultPairingKey,
                       std::nullopt, true, &S::pairingKeyChanged},
      // Stored as "port", not under the property's name. The engine's port is 16 bits; 0 lets
      // the system choose one.
      Setting<qint64>{QStringLiteral("port"), &S::configuredPort_, [] { return qint64{7443}; },
                      std::pair<qint64, qint64>{0, 65535}, true, &S::configuredPortChanged},
      Setting<bool>{QStringLiteral("automix"), &S::automix_, [] { return true; }, std::nullopt,
                    false, &S::automixChanged},
      Setting<bool>{QStringLiteral("rememberDevices"), &S::rememberDevices_, [] { return true; },
                    std::nullopt, false, &S::rememberDevicesChanged},
  };
  return settings;
}

// Walks every row with a fold. `if constexpr` drops rows of another type before their member
// pointers are compared, so only same-typed rows are tested: setting(&automix_) checks the three
// bool rows and matches the second.
template <typename T>
const EngineSettings::Setting<T>& EngineSettings::setting(T EngineSettings::*field) {
  const Setting<T>* found = nullptr;
  std::apply(
      [&](const auto&... s) {
        auto match = [&](const auto& one) {
          if constexpr (std::is_same_v<std::decay_t<decltype(one)>, Setting<T>>)
            if (one.field == field) found = &one;
        };
        (match(s), ...);
      },
      table());
  Q_ASSERT(found); // every field has its row
  return *found;
}

// Each field takes the stored value under its key, or its row's fallback when none is stored;
// nothing is written back here.
EngineSettings::EngineSettings(UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
  std::apply(
      [this](const auto&... s) {
        ((this->*s.field = readValue(defaults_, s.key, s.fallback())), ...);
      },
      table());
  // The person names and the notes settings are written to the same store, not through here.
  writeObserver_ = defaults_.addWriteObserver([this] { emit written(); });
}

// Removing the observer keeps the store from later calling the lambda that captured this.
EngineSettings::~EngineSettings() { defaults_.removeWriteObserver(writeObserver_); }

// Used as the pairingKey row's fallback, so a store without that key yields this code.
QString EngineSettings::defaultPairingKey() { return QStringLiteral(ORVANE_DEFAULT_PAIRING_CODE); }

// The store is written and the change signal sent even when the value is unchanged. Only the start
// signal depends on a difference, and it is tested before the field is overwritten, so its slots
// still read the old value. For example, setConfiguredPort(7443) over 7443 rewrites the store and
// emits configuredPortChanged, but not startSettingChanged.
template <typename T>
void EngineSettings::assign(T EngineSettings::*field, T value) {
  const Setting<T>& s = setting(field);
  if (s.readByStart && value != this->*field) emit startSettingChanged();
  defaults_.setValue(s.key, QVariant::fromValue(value));
  this->*field = std::move(value);
  emit(this->*s.changed)();
}

// Every setter forwards to assign without a bounds check: setConfiguredPort(70000) is stored, and
// configuredPortWithinBounds then returns false.
void EngineSettings::setSpeakerPipeUID(const QString& uid) {
  assign(&EngineSettings::speakerPipeUID_, uid);
}
void EngineSettings::setRoomOutputUID(const QString& uid) {
  assign(&EngineSettings::roomOutputUID_, uid);
}
void EngineSettings::setMicPipeUID(const QString& uid) {
  assign(&EngineSettings::micPipeUID_, uid);
}
void EngineSettings::setAutoApprove(bool on) { assign(&EngineSettings::autoApprove_, on); }
void EngineSettings::setPairingKey(const QString& key) {
  assign(&EngineSettings::pairingKey_, key);
}
void EngineSettings::setConfiguredPort(qint64 port) {
  assign(&EngineSettings::configuredPort_, port);
}
void EngineSettings::setAutomix(bool on) { assign(&EngineSettings::automix_, on); }
void EngineSettings::setRememberDevices(bool on) { assign(&EngineSettings::rememberDevices_, on); }

// With the port row's bounds, 0 and 65535 pass while -1 and 65536 fail; a row without bounds would
// accept any value.
bool EngineSettings::configuredPortWithinBounds() const {
  const auto& bounds = setting(&EngineSettings::configuredPort_).bounds;
  return !bounds || (configuredPort_ >= bounds->first && configuredPort_ <= bounds->second);
}

// Returns an empty string rather than none when the store reports no read error.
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

// Any stored value that is not a list, including a missing key, gives an empty result. A single
// element that is not a byte array empties the whole result instead of being skipped: [bytes, 5]
// gives {}.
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

// Each id becomes a QVariant, in order, in a list, which is the one shape storedPhoneIds accepts;
// an empty input stores an empty list.
void EngineSettings::storePhoneIds(const QList<QByteArray>& ids) {
  QVariantList list;
  list.reserve(ids.size());
  for (const QByteArray& id : ids) list.append(id);
  defaults_.setValue(kRememberedKey, list);
}

} // namespace orvane
