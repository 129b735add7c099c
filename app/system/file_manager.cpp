#include "app/system/file_manager.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace orvane {

namespace {

// The last resort: when no program opens folders there is nobody left to ask.
void openFolderOf(const QString& filePath) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(filePath).absolutePath()));
}

} // namespace

void showInFileManager(const QString& filePath) {
  showInFileManager(filePath, QDBusConnection::sessionBus());
}

void showInFileManager(const QString& filePath, const QDBusConnection& bus) {
  if (!bus.isConnected()) {
    openFolderOf(filePath);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  const QString uri =
      QUrl::fromLocalFile(QFileInfo(filePath).absoluteFilePath()).toString(QUrl::FullyEncoded);
  call << QStringList{uri} << QString();
  // Asynchronous: a file manager that is started on demand may take seconds to answer.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [filePath](QDBusPendingCallWatcher* w) {
                     if (w->isError()) openFolderOf(filePath);
                     w->deleteLater();
                   });
}

} // namespace orvane
