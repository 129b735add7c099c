#pragma once

// Shows a file to the user in the desktop's file manager. Main thread; returns at once, the
// file manager answers later.

#include <QDBusConnection>
#include <QString>

namespace orvane {

// Asks the file manager on the session bus (the freedesktop FileManager1 interface) to show the
// file selected; when none answers, or there is no session bus, opens the file's folder instead.
void showInFileManager(const QString& filePath);
void showInFileManager(const QString& filePath, const QDBusConnection& bus);

} // namespace orvane
