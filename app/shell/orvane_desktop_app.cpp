#include "app/shell/orvane_desktop_app.h"

#include "app/base/person_tags.h"
#include "app/controller/engine_controller.h"
#include "app/notes/meeting_notes.h"
#include "app/shell/check_for_updates_state.h"
#include "app/shell/software_updater.h"
#include "app/shell/termination_signals.h"
#include "app/system/driver_installer.h"
#include "app/system/lan_address.h"
#include "app/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenuBar>
#include <QMessageBox>

namespace orvane {

OrvaneDesktopApp::OrvaneDesktopApp() : updater_(std::make_unique<SoftwareUpdater>()) {
  updater_->start();
  // Before the engine lists the devices: the audio server must read the installer's root.
  DriverInstaller::shareSystemRootWithAudioServer();
  connect(qApp, &QCoreApplication::aboutToQuit, this, &OrvaneDesktopApp::stopEngineOnTerminate);
}

OrvaneDesktopApp::~OrvaneDesktopApp() {
  // The window binds to the controller, so it goes first; the controller's notes wait for their
  // background work when they are destroyed.
  window_.reset();
  controller_.reset();
}

EngineController& OrvaneDesktopApp::controller() {
  if (!controller_) controller_ = std::make_unique<EngineController>();
  return *controller_;
}

int OrvaneDesktopApp::run() {
  show();
  return QApplication::exec();
}

void OrvaneDesktopApp::show() {
  if (window_) return;
  window_ = std::make_unique<MainWindow>(controller(), PersonTags::shared(), localIPv4Address,
                                         new DriverInstaller);
  buildMenu();
  window_->resize(720, 780);
  window_->installEventFilter(this);
  window_->show();
  installSignalHandlers();
}

void OrvaneDesktopApp::bringToFront() {
  if (!window_) return;
  window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_->show();
  window_->raise();
  window_->activateWindow();
  // A sheet that is up takes the input, so it comes forward above its window; without a window
  // manager keeping it there, the raise above would cover it.
  if (QDialog* sheet = window_->sheets().dialog()) {
    sheet->raise();
    sheet->activateWindow();
  }
}

void OrvaneDesktopApp::buildMenu() {
  QMenu* menu = window_->menuBar()->addMenu(QStringLiteral("Orvane"));
  QAction* about = menu->addAction(QStringLiteral("About Orvane"));
  connect(about, &QAction::triggered, window_.get(), [this] {
    QMessageBox::about(window_.get(), QStringLiteral("About Orvane"),
                       QStringLiteral("Orvane Desktop\nVoices, connected."));
  });
  updatesState_ = new CheckForUpdatesState(*updater_, this);
  checkForUpdates_ = menu->addAction(QStringLiteral("Check for Updates…"));
  checkForUpdates_->setEnabled(updatesState_->canCheck());
  connect(updatesState_, &CheckForUpdatesState::canCheckChanged, checkForUpdates_,
          [this] { checkForUpdates_->setEnabled(updatesState_->canCheck()); });
  connect(checkForUpdates_, &QAction::triggered, updater_.get(), &SoftwareUpdater::checkForUpdates);
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit Orvane"));
  // Ctrl+Q, and the platform's own quit keys where it has any (a platform theme without them
  // leaves QKeySequence::Quit empty), from every window of the program: a sheet is a window of
  // its own.
  QList<QKeySequence> quitKeys{QKeySequence(Qt::CTRL | Qt::Key_Q)};
  for (const QKeySequence& keys : QKeySequence::keyBindings(QKeySequence::Quit))
    if (!quitKeys.contains(keys)) quitKeys << keys;
  quit->setShortcuts(quitKeys);
  quit->setShortcutContext(Qt::ApplicationShortcut);
  quit->setMenuRole(QAction::QuitRole);
  // Not QCoreApplication::quit: that asks every window first, and the notes sheet refuses to
  // close while the notes are being written.
  connect(quit, &QAction::triggered, this, &OrvaneDesktopApp::quitNow, Qt::QueuedConnection);
}

bool OrvaneDesktopApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.get() && event->type() == QEvent::Close) quitNow();
  return QObject::eventFilter(watched, event);
}

void OrvaneDesktopApp::installSignalHandlers() {
  if (signals_) return;
  signals_ = std::make_unique<TerminationSignals>();
  connect(signals_.get(), &TerminationSignals::received, this,
          &OrvaneDesktopApp::handleTerminationSignal);
}

void OrvaneDesktopApp::handleTerminationSignal() { quitNow(); }

void OrvaneDesktopApp::quitNow() {
  stopForExit();
  QCoreApplication::exit(0);
}

void OrvaneDesktopApp::stopEngineOnTerminate() { stopForExit(); }

// Stops the engine once (threads joined, capture files finished, notes session ended) and
// asks a notes run that has begun to stop, so the exit does not wait for a transcription.
void OrvaneDesktopApp::stopForExit() {
  if (stoppedForExit_ || !controller_) return;
  stoppedForExit_ = true;
  controller_->stop();
  if (MeetingNotes* notes = controller_->notes()) notes->cancelFlag()->setValue(true);
}

} // namespace orvane
