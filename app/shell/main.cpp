#include "app/shell/orvane_desktop_app.h"
#include "app/shell/single_instance.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QDir>

namespace {
// How long a second launch tries to reach the first copy, which may itself be starting.
constexpr int kActivateTimeoutMs = 10000;
} // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvane"));
  QApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
  QApplication::setDesktopFileName(QStringLiteral("orvane-desktop"));
  // Before the settings are read: two copies would overwrite each other's settings.
  orvane::SingleInstance instance(orvane::SingleInstance::runtimeFolder());
  if (!instance.isFirst()) {
    if (!instance.activateFirst(kActivateTimeoutMs))
      qWarning("Orvane is running already, but did not answer");
    return 0;
  }
  // The brand faces the build laid beside the program; without them the system font serves.
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/resources/fonts"));
  QStringList files;
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    files << fonts.filePath(name);
  orvane::registerBrandFonts(files);
  int status = 0;
  {
    orvane::OrvaneDesktopApp app;
    QObject::connect(&instance, &orvane::SingleInstance::activationRequested, &app,
                     &orvane::OrvaneDesktopApp::bringToFront);
    status = app.run();
  }
  return status;
}
