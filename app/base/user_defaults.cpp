#include "app/base/user_defaults.h"

#include "app/base/app_folders.h"
#include "app/base/whole_file.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QtGlobal>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace orvane {
namespace {

// The file opens with a tag and a format number so that a foreign or damaged file reads as empty.
constexpr quint32 kMagic = 0x4f525644; // "ORVD"
constexpr quint32 kFormat = 1;
constexpr auto kStreamVersion = QDataStream::Qt_6_4;

// Lists and maps inside one another deeper than this read as damage: followed without a
// bound, a crafted file would exhaust the stack at every launch.
constexpr int kDeepestNesting = 32;

// A file that could not be read is moved aside under this suffix before the first write
// replaces it, so that what it held stays for the user.
const QString kUnreadableSuffix = QStringLiteral(".unreadable");
// Beyond this many kept copies a write fails and says so rather than search further.
constexpr int kMostKeptCopies = 99;

UserDefaults* gTestingStandard = nullptr;

bool readVariant(QDataStream& in, QVariant& out, int depth);

// Reads what QDataStream writes for a QVariantList, QVariantMap or QVariantHash, with every
// value through readVariant. A claimed count is never reserved: the data runs out first.
bool readList(QDataStream& in, QVariantList& list, int depth) {
  quint32 n = 0;
  in >> n;
  for (quint32 i = 0; i < n && in.status() == QDataStream::Ok; ++i) {
    QVariant v;
    if (!readVariant(in, v, depth)) return false;
    list.append(std::move(v));
  }
  return in.status() == QDataStream::Ok;
}

template <typename Map>
bool readMap(QDataStream& in, Map& map, int depth) {
  quint32 n = 0;
  in >> n;
  for (quint32 i = 0; i < n && in.status() == QDataStream::Ok; ++i) {
    QString key;
    QVariant v;
    in >> key;
    if (!readVariant(in, v, depth)) return false;
    map.insert(key, std::move(v));
  }
  return in.status() == QDataStream::Ok;
}

template <typename Container>
bool readNested(QDataStream& in, QVariant& out, int depth,
                bool (*read)(QDataStream&, Container&, int)) {
  if (depth >= kDeepestNesting) return false;
  Container c;
  if (!read(in, c, depth + 1)) return false;
  out = QVariant::fromValue(std::move(c));
  return true;
}

// Whether values of `type` are ones the application stores: Qt's own reader is trusted with
// nothing else, as several of its readers crash on crafted input (a bit array of negative
// size) or recurse without a bound (a variant inside a variant).
bool storedPlainType(quint32 type) {
  switch (type) {
  case QMetaType::Bool:
  case QMetaType::Int:
  case QMetaType::UInt:
  case QMetaType::LongLong:
  case QMetaType::ULongLong:
  case QMetaType::Double:
  case QMetaType::Float:
  case QMetaType::QString:
  case QMetaType::QByteArray:
    return true;
  default:
    return false;
  }
}

// QVariant's own stream format, for the plain types above and lists and maps of them, nested
// no deeper than kDeepestNesting; any other type makes the file unreadable.
bool readVariant(QDataStream& in, QVariant& out, int depth) {
  quint32 type = 0;
  qint8 isNull = 0;
  in >> type >> isNull;
  if (in.status() != QDataStream::Ok) return false;
  switch (type) {
  case QMetaType::UnknownType:
    out = QVariant();
    return true;
  case QMetaType::QVariantList:
    return readNested<QVariantList>(in, out, depth, readList);
  case QMetaType::QVariantMap:
    return readNested<QVariantMap>(in, out, depth, readMap<QVariantMap>);
  case QMetaType::QVariantHash:
    return readNested<QVariantHash>(in, out, depth, readMap<QVariantHash>);
  default:
    break;
  }
  if (!storedPlainType(type)) return false;
  const QMetaType metaType(static_cast<int>(type));
  QVariant blank(metaType); // marked null until it holds the loaded value
  if (!metaType.load(in, blank.data()) || in.status() != QDataStream::Ok) return false;
  out = QVariant(metaType, blank.constData());
  return true;
}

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

std::optional<std::pair<quint64, quint64>> identity(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  return std::pair<quint64, quint64>(st.st_dev, st.st_ino);
}

} // namespace

UserDefaults::UserDefaults(QString path) : path_(std::move(path)) {
  // Only one copy of the program runs over a settings file, so such a file is never a save under
  // way.
  removeWholeFileLeftovers(path_);

  // Without blocking, and only a regular file: a FIFO put at the path would wait for a writer
  // for ever, and a device could be endless.
  const int fd =
      ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) markUnreadable(QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    markUnreadable(S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder, not a file")
                                       : QStringLiteral("it is not a regular file"));
    return;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    markUnreadable(file.errorString());
    return;
  }
  QDataStream in(&file);
  in.setVersion(kStreamVersion);
  quint32 magic = 0, format = 0;
  in >> magic >> format;
  QVariantMap loaded;
  if (magic == kMagic && format == kFormat && readMap(in, loaded, 0)) {
    values_ = std::move(loaded);
  } else {
    markUnreadable(QStringLiteral("not a settings file of this program, or damaged"));
  }
}

void UserDefaults::markUnreadable(const QString& why) {
  unreadable_ = true;
  if (const auto id = identity(path_)) std::tie(unreadableDevice_, unreadableInode_) = *id;
  readError_ = AppError{QStringLiteral("file"), 0,
                        QStringLiteral("cannot read the settings in \"%1\": %2").arg(path_, why)};
}

UserDefaults& UserDefaults::standard() {
  if (gTestingStandard != nullptr) return *gTestingStandard;
  static UserDefaults real(standardPath());
  return real;
}

QString UserDefaults::standardPath() { return appConfigFolder() + QStringLiteral("/defaults.dat"); }

void UserDefaults::setStandardForTesting(UserDefaults* defaults) { gTestingStandard = defaults; }

QVariant UserDefaults::value(const QString& key) const { return values_.value(key); }

bool UserDefaults::contains(const QString& key) const { return values_.contains(key); }

void UserDefaults::setValue(const QString& key, const QVariant& value) {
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
    return QString::number(v.toDouble(), 'f', QLocale::FloatingPointShortest);
  }
  return fallback;
}

bool UserDefaults::boolean(const QString& key, bool fallback) const {
  const QVariant v = values_.value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (const auto n = wholeNumber(v); n && (*n == 0 || *n == 1)) return *n == 1;
  return fallback;
}

qint64 UserDefaults::integer(const QString& key, qint64 fallback) const {
  return wholeNumber(values_.value(key)).value_or(fallback);
}

void UserDefaults::save() {
  lastWriteError_ = write();
  if (lastWriteError_) {
    qWarning("user defaults: %s", qPrintable(lastWriteError_->description));
  }
  // A copy: an observer may remove itself or another one.
  const auto observers = writeObservers_;
  for (const auto& observer : observers) observer();
}

int UserDefaults::addWriteObserver(std::function<void()> observer) {
  const int id = nextObserverId_++;
  writeObservers_.insert(id, std::move(observer));
  return id;
}

void UserDefaults::removeWriteObserver(int id) { writeObservers_.remove(id); }

std::optional<AppError> UserDefaults::write() {
  // A folder that cannot be made shows as the write's failure below.
  QDir().mkpath(QFileInfo(path_).absolutePath());
  if (unreadable_) {
    // Moved aside only while it is still the file found unreadable, and never over a copy kept
    // earlier: either would lose what the user had.
    if (identity(path_) == std::pair(unreadableDevice_, unreadableInode_)) {
      bool kept = false;
      for (int n = 1; n <= kMostKeptCopies && !kept; ++n) {
        const QString aside =
            path_ + kUnreadableSuffix + (n == 1 ? QString() : QStringLiteral("-%1").arg(n));
        kept = !QFile::exists(aside) && QFile::rename(path_, aside);
      }
      if (!kept && QFile::exists(path_)) {
        return AppError{QStringLiteral("file"), 0,
                        QStringLiteral("cannot move the unreadable \"%1\" aside").arg(path_)};
      }
    }
    unreadable_ = false;
  }
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(kStreamVersion);
  out << kMagic << kFormat << values_;
  if (out.status() != QDataStream::Ok) {
    return AppError{QStringLiteral("file"), 0,
                    QStringLiteral("cannot encode the settings for \"%1\"").arg(path_)};
  }
  return writeWholeFile(path_, bytes);
}

} // namespace orvane
