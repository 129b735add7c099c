#include "app/shell/orvane_desktop_app.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QDir>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvane"));
  QApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
  QApplication::setDesktopFileName(QStringLiteral("orvane-desktop"));
  // The brand faces the build laid beside the program; without them the system font serves.
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/resources/fonts"));
  QStringList files;
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    files << fonts.filePath(name);
  orvane::registerBrandFonts(files);
  int status = 0;
  {
    orvane::OrvaneDesktopApp app;
    status = app.run();
  }
  return status;
}
