#include "app/base/user_defaults.h"
#include "app/shell/orvane_desktop_app.h"
#include "app/shell/single_instance.h"
#include "app/shell/startup_notice.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QDir>

namespace {
// How long a second launch waits for the first copy to bring its window forward. A first copy
// still starting answers once its event loop turns, within a second or two even on a loaded
// machine; a user who opened the program again should hear soon why nothing came forward.
constexpr int kAnswerTimeoutMs = 5000;
} // namespace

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
  // Before the settings are read: two copies would overwrite each other's settings.
  orvane::SingleInstance instance(orvane::UserDefaults::standardPath());
  if (const std::optional<QString>& why = instance.failure()) {
    qWarning("Orvane cannot lock \"%s\": %s", qPrintable(instance.lockPath()), qPrintable(*why));
    orvane::StartupNotice::settingsNotGuarded(instance.lockPath(), *why)->exec();
    return 1;
  }
  if (!instance.isFirst()) {
    if (instance.activateFirst(kAnswerTimeoutMs)) return 0;
    qWarning("Orvane is running already, but did not answer");
    orvane::StartupNotice::notAnswering()->exec();
    return 1;
  }
  int status = 0;
  {
    orvane::OrvaneDesktopApp app;
    QObject::connect(&instance, &orvane::SingleInstance::activationRequested, &app,
                     &orvane::OrvaneDesktopApp::bringToFront);
    status = app.run();
  }
  return status;
}
