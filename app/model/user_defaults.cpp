/*
 * Keeps settings as a string-keyed QVariant map in memory and rewrites the whole map to one file
 * after every change. The constructor loads the file once. A missing file, a wrong tag or format
 * number, or a stream error leaves the map empty. setValue widens small numeric types before
 * storing. The typed readers convert through wholeNumber and otherwise return the caller's
 * fallback. standard() returns a shared instance in the app config folder unless a test has
 * installed a replacement.
 */
#include "app/model/user_defaults.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QtGlobal>

#include <cmath>
#include <limits>
#include <optional>

#include "app/model/app_folders.h"

namespace orvane {
namespace {

// The file opens with a tag and a format number so that a foreign or damaged file reads as empty.
constexpr quint32 kMagic = 0x4f525644;  // "ORVD"
constexpr quint32 kFormat = 1;
// Fixing the stream version keeps the encoding independent of the Qt version that runs the
// program.
constexpr auto kStreamVersion = QDataStream::Qt_6_4;

// Set by setStandardForTesting. Not owned; standard() returns it while it is non-null.
UserDefaults* gTestingStandard = nullptr;

// Examples: 12.0 gives 12, while 12.5, NaN and the maximum quint64 give nullopt. Any non-numeric
// type also gives nullopt.
std::optional<qint64> wholeNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
      return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
      if (v.toULongLong() > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
        return std::nullopt;
      }
      return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      // 2^63 itself is out of range; everything below it converts exactly.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        return static_cast<qint64>(d);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Every whole number is kept as a 64-bit integer, so readers meet one integer type.
QVariant normalised(const QVariant& v) {
  // ULongLong is not listed, so unsigned values above the qint64 maximum keep their type and full
  // magnitude.
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
      return QVariant(v.toLongLong());
    case QMetaType::Float:
      return QVariant(v.toDouble());
    default:
      return v;
  }
}

}  // namespace

UserDefaults::UserDefaults(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return;
  QDataStream in(&file);
  in.setVersion(kStreamVersion);
  quint32 magic = 0, format = 0;
  in >> magic >> format;
  // Returning here leaves values_ empty and the file untouched until the next save overwrites it.
  if (magic != kMagic || format != kFormat) return;
  QVariantMap loaded;
  in >> loaded;
  // The map is only adopted when the whole read succeeds, so a truncated file never yields a
  // partial map.
  if (in.status() == QDataStream::Ok) values_ = std::move(loaded);
}

UserDefaults& UserDefaults::standard() {
  if (gTestingStandard != nullptr) return *gTestingStandard;
  // Built on the first call that finds no test instance, then reused for the rest of the process.
  static UserDefaults real(appConfigFolder() + QStringLiteral("/defaults.dat"));
  return real;
}

void UserDefaults::setStandardForTesting(UserDefaults* defaults) { gTestingStandard = defaults; }

QVariant UserDefaults::value(const QString& key) const { return values_.value(key); }

bool UserDefaults::contains(const QString& key) const { return values_.contains(key); }

void UserDefaults::setValue(const QString& key, const QVariant& value) {
  // An invalid QVariant acts as a removal, so an invalid value() result always means the key is
  // absent.
  if (!value.isValid()) {
    remove(key);
    return;
  }
  values_.insert(key, normalised(value));
  save();
}

void UserDefaults::remove(const QString& key) {
  values_.remove(key);
  save();
}

QString UserDefaults::text(const QString& key, const QString& fallback) const {
  const QVariant v = values_.value(key);
  if (v.typeId() == QMetaType::QString) return v.toString();
  if (v.typeId() == QMetaType::Bool) return fallback;
  if (const auto n = wholeNumber(v)) return QString::number(*n);
  // Any other number is read as its decimal text too, fraction and all.
  if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong) {
    return QString::number(v.toULongLong());
  }
  if (v.typeId() == QMetaType::Double && std::isfinite(v.toDouble())) {
    // Uses the shortest digits that round-trip, so 12.5 prints as "12.5".
    return QString::number(v.toDouble(), 'f', QLocale::FloatingPointShortest);
  }
  return fallback;
}

bool UserDefaults::boolean(const QString& key, bool fallback) const {
  const QVariant v = values_.value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  // The integer 1 gives true and 0 gives false. Any other number, such as 12, gives the fallback.
  if (const auto n = wholeNumber(v); n && (*n == 0 || *n == 1)) return *n == 1;
  return fallback;
}

qint64 UserDefaults::integer(const QString& key, qint64 fallback) const {
  return wholeNumber(values_.value(key)).value_or(fallback);
}

void UserDefaults::save() const {
  // Creates missing parent folders so the first save into a fresh config folder can succeed.
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // QSaveFile writes to a temporary file and only replaces the target on commit, so a failed write
  // keeps the previous file.
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) {
    qWarning("user defaults: cannot write %s", qPrintable(path_));
    return;
  }
  QDataStream out(&file);
  out.setVersion(kStreamVersion);
  out << kMagic << kFormat << values_;
  // Failures are only logged. The in-memory map keeps the change even though the file was not
  // updated.
  if (out.status() != QDataStream::Ok || !file.commit()) {
    qWarning("user defaults: cannot write %s", qPrintable(path_));
  }
}

}  // namespace orvane
