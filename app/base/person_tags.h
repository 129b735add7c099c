// Person names by phone device id, kept for the whole process and stored in the user defaults,
// so a name typed once in a phone's row comes back whenever that phone reconnects.
// Main thread only.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

namespace orvane {

class UserDefaults;

class PersonTags : public QObject {
  Q_OBJECT
  Q_PROPERTY(QMap<QString, QString> tags READ tags NOTIFY tagsChanged)

public:
  // Loads the names stored in `defaults`; loading writes nothing.
  explicit PersonTags(UserDefaults& defaults, QObject* parent = nullptr);

  // The one instance, on the standard user defaults, made at first use.
  static PersonTags& shared();

  // Each byte as two lower-case hexadecimal digits, in byte order.
  static QStringList hexBytes(const QByteArray& bytes);
  // The key of a device id in `tags`: its hexBytes joined with nothing between them.
  static QString tagKey(const QByteArray& deviceId);
  // Leading and trailing space separators and tabs removed; line breaks stay.
  static QString trimBlanks(const QString& text);

  const QMap<QString, QString>& tags() const { return tags_; }

  // Sets the name for a device id, or removes it when the name is blank; stores every time.
  void setName(const QString& name, const QByteArray& deviceId);
  // The stored name for a device id, or `fallback` when none is stored.
  QString name(const QByteArray& deviceId, const QString& fallback) const;

signals:
  void tagsChanged();

private:
  UserDefaults& defaults_;
  QMap<QString, QString> tags_;
};

} // namespace orvane
