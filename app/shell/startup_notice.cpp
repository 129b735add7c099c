/*
 * Builds the warning boxes a launch shows instead of starting, each from a title, a main sentence
 * and a detail, with every text passed through tr. The caller owns each returned box and decides
 * when and how it is shown.
 */
#include "app/shell/startup_notice.h"

namespace orvane {
namespace {

// Only an Ok button: the box has nothing to decide, and the launch ends after it.
std::unique_ptr<QMessageBox> notice(const QString& title, const QString& text,
                                    const QString& detail) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, title, text, QMessageBox::Ok);
  box->setInformativeText(detail);
  return box;
}

} // namespace

std::unique_ptr<QMessageBox> StartupNotice::notAnswering() {
  return notice(tr("Orvane isn't answering"),
                tr("Another copy of Orvane is running and is not answering."),
                tr("Wait a moment and open Orvane again. If it still doesn't answer, end the other "
                   "copy in your system monitor, then open Orvane again."));
}

std::unique_ptr<QMessageBox> StartupNotice::settingsNotGuarded(const QString& lockPath,
                                                               const QString& why) {
  // The path and the system's reason are put in after translation, so every translation must keep
  // both %1 and %2.
  return notice(tr("Orvane couldn't start"),
                tr("Orvane couldn't make sure that it is the only copy using your settings, so it "
                   "did not start."),
                tr("The lock file \"%1\" cannot be used: %2. Make sure its folder can be written "
                   "to, then open Orvane again.")
                    .arg(lockPath, why));
}

} // namespace orvane
