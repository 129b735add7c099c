// The application's one persistent settings store. Values keep their types across a restart
// (a Boolean stays a Boolean, 9000 stays an integer, bytes stay bytes), an absent key is told
// apart from a stored one, reading never writes and every change is written at once.
// Main thread only.
#pragma once

#include "app/base/app_error.h"

#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace orvane {

class UserDefaults {
public:
  // Loads the store kept in `path`; a missing or unreadable file reads as empty and is left as it
  // is. Anything there but a regular file (or a link to one) is unreadable and never opened for
  // long: a FIFO, a folder, a device. The first write then keeps an unreadable file beside the
  // new one, with ".unreadable" added (or ".unreadable-2" and on, where an earlier one is kept
  // already). Temporary files a save cut short left beside `path` are removed, and no other file.
  explicit UserDefaults(QString path);

  // The process's store, under the user's configuration folder, and where it is kept.
  static UserDefaults& standard();
  static QString standardPath();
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

  // Why the file could not be read, when it was there and could not be: the values here are the
  // defaults, not what the user set. Kept for the whole run.
  const std::optional<AppError>& readError() const { return readError_; }

  // Why the last change could not be stored (the file keeps its earlier content and the values
  // here hold the change all the same); none when it was stored.
  const std::optional<AppError>& lastWriteError() const { return lastWriteError_; }

  // Calls `observer` after every write, stored or not: every part of the application writes
  // here, and one of them shows what could not be stored. Returns its id for the removal.
  int addWriteObserver(std::function<void()> observer);
  void removeWriteObserver(int id);

private:
  void markUnreadable(const QString& why);
  void save();
  [[nodiscard]] std::optional<AppError> write(); // none, or why the file was left as it was

  QString path_;
  QVariantMap values_;
  bool unreadable_ = false;
  // The unreadable file's identity, so that a file another writer has put there since is never
  // taken for it and moved aside.
  quint64 unreadableDevice_ = 0;
  quint64 unreadableInode_ = 0;
  std::optional<AppError> readError_;
  std::optional<AppError> lastWriteError_;
  QMap<int, std::function<void()>> writeObservers_;
  int nextObserverId_ = 1;
};

} // namespace orvane
