/*
 * Resolves the user's XDG folders and the application's "Orvane" subfolders under them. Each
 * folder takes its environment variable only when that holds an absolute path, and otherwise a
 * default under the home folder. A relative value is ignored rather than read against the working
 * directory.
 */
#include "app/base/app_folders.h"

#include <QDir>
#include <QStandardPaths>

namespace orvane {
namespace {

const QString kAppFolder = QStringLiteral("Orvane");

// An empty or relative value gives the fallback; "/tmp/x/" comes back as "/tmp/x", because
// cleanPath drops the trailing slash.
QString fromEnvironment(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name);
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
  return fallback;
}

} // namespace

QString dataFolder() {
  return fromEnvironment("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
}

QString documentsFolder() {
  // writableLocation can be empty, so a documents folder under the home folder is the last resort.
  QString fallback = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (fallback.isEmpty()) fallback = QDir::homePath() + QStringLiteral("/Documents");
  return fromEnvironment("XDG_DOCUMENTS_DIR", fallback);
}

QString configFolder() {
  return fromEnvironment("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
}

QString appDataFolder() { return dataFolder() + u'/' + kAppFolder; }

QString appConfigFolder() { return configFolder() + u'/' + kAppFolder; }

} // namespace orvane
