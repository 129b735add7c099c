/*
 * Names the application, then runs the desktop app and returns its status as the exit code.
 */
#include "app/ui/orvane_desktop_app.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvane"));
  QApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
  QApplication::setDesktopFileName(QStringLiteral("orvane-desktop"));
  int status = 0;
  {
    // Scoped so the app ends before QApplication does.
    orvane::OrvaneDesktopApp app;
    status = app.run();
  }
  return status;
}
