// The windows a launch shows when it does not start the program, with every text they hold in
// one place for translators: another copy was found but did not answer, or no copy could be
// kept from running over the same settings.
// Main thread only.
#pragma once

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <memory>

namespace orvane {

class StartupNotice {
  Q_DECLARE_TR_FUNCTIONS(StartupNotice)

public:
  // Another copy holds the settings' lock and did not answer the request to come forward.
  static std::unique_ptr<QMessageBox> notAnswering();
  // The settings' lock at `lockPath` could not be made, opened or taken, for `why`.
  static std::unique_ptr<QMessageBox> settingsNotGuarded(const QString& lockPath,
                                                         const QString& why);
};

} // namespace orvane
