/*
 * Keeps person names by device id, keyed by the id's lower-case hex, loaded once from the user
 * defaults under "personTags" and written back whole on every change. Names are trimmed when set
 * and again when read, so a blank name stored by other means still gives the fallback.
 */
#include "app/base/person_tags.h"

#include "app/base/user_defaults.h"

namespace orvane {
namespace {

const QString kKey = QStringLiteral("personTags");

bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

} // namespace

PersonTags::PersonTags(UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
  const QVariant stored = defaults_.value(kKey);
  // Anything but a map at the key, no value included, leaves the tags empty, and nothing is
  // written until the first setName.
  if (stored.typeId() != QMetaType::QVariantMap) return;
  const QVariantMap map = stored.toMap();
  QMap<QString, QString> loaded;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (it.value().typeId() != QMetaType::QString) return; // one foreign value: none are taken
    loaded.insert(it.key(), it.value().toString());
  }
  tags_ = std::move(loaded);
}

PersonTags& PersonTags::shared() {
  static PersonTags* instance = new PersonTags(UserDefaults::standard());
  return *instance;
}

QStringList PersonTags::hexBytes(const QByteArray& bytes) {
  QStringList out;
  out.reserve(bytes.size());
  for (const char b : bytes) {
    // The uchar cast keeps a byte above 0x7f from reading as negative; width 2 with '0' makes 0x0a
    // "0a".
    out.append(QStringLiteral("%1").arg(static_cast<uchar>(b), 2, 16, QLatin1Char('0')));
  }
  return out;
}

QString PersonTags::tagKey(const QByteArray& deviceId) {
  return hexBytes(deviceId).join(QString());
}

QString PersonTags::trimBlanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isBlank(text.at(begin))) ++begin;
  while (end > begin && isBlank(text.at(end - 1))) --end;
  return text.mid(begin, end - begin);
}

void PersonTags::setName(const QString& name, const QByteArray& deviceId) {
  const QString trimmed = trimBlanks(name);
  const QString key = tagKey(deviceId);
  if (!trimmed.isEmpty()) {
    tags_.insert(key, trimmed);
  } else {
    tags_.remove(key);
  }
  QVariantMap stored;
  // The whole map is written each time, so an entry removed from tags_ also leaves the stored map.
  for (auto it = tags_.cbegin(); it != tags_.cend(); ++it) stored.insert(it.key(), it.value());
  defaults_.setValue(kKey, stored);
  emit tagsChanged();
}

QString PersonTags::name(const QByteArray& deviceId, const QString& fallback) const {
  const auto it = tags_.constFind(tagKey(deviceId));
  if (it == tags_.cend()) return fallback;
  const QString trimmed = trimBlanks(it.value());
  return trimmed.isEmpty() ? fallback : trimmed;
}

} // namespace orvane
