// The application's one persistent settings store. Values keep their types across a restart
// (a Boolean stays a Boolean, 9000 stays an integer, bytes stay bytes), an absent key is told
// apart from a stored one, reading never writes and every change is written at once.
// Main thread only.
#pragma once

#include "app/base/app_error.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace orvane {

class UserDefaults {
public:
  // Loads the store kept in `path`; a missing or unreadable file reads as empty and is left as it
  // is. The first write then keeps an unreadable file beside the new one, with ".unreadable" added.
  explicit UserDefaults(QString path);

  // The process's store, under the user's configuration folder.
  static UserDefaults& standard();
  // Makes `defaults` the process's store until called again; nullptr returns to the real one.
  static void setStandardForTesting(UserDefaults* defaults);

  QVariant value(const QString& key) const; // invalid: the key is absent
  bool contains(const QString& key) const;
  void setValue(const QString& key, const QVariant& value);
  void remove(const QString& key);

  // Typed reads for settings: a value of another type gives the fallback.
  // A text takes a stored text or the decimal text of a stored number.
  QString text(const QString& key, const QString& fallback) const;
  // A Boolean, or a whole number 0 or 1.
  bool boolean(const QString& key, bool fallback) const;
  // A whole number, also a floating value without a fraction; never a Boolean or a text.
  qint64 integer(const QString& key, qint64 fallback) const;

  const QString& path() const { return path_; }

  // Why the last change could not be stored (the file keeps its earlier content and the values
  // here hold the change all the same); none when it was stored.
  const std::optional<AppError>& lastWriteError() const { return lastWriteError_; }

private:
  void save();
  [[nodiscard]] std::optional<AppError> write(); // none, or why the file was left as it was

  QString path_;
  QVariantMap values_;
  bool unreadable_ = false;
  std::optional<AppError> lastWriteError_;
};

} // namespace orvane
