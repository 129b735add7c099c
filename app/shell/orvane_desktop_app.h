// The application: for the life of the process it owns the one EngineController, the updater
// and the termination-signal watch, shows the one main window, and makes sure the engine is
// stopped before the process ends, on quit and on SIGTERM/SIGINT alike. Closing the window,
// "Quit Orvane" and the signals end the program the same way, whatever sheet is open.
// Main thread only.
#pragma once

#include <QObject>
#include <memory>

class QAction;

namespace orvane {

class CheckForUpdatesState;
class EngineController;
class MainWindow;
class SoftwareUpdater;
class TerminationSignals;

class OrvaneDesktopApp : public QObject {
  Q_OBJECT
public:
  OrvaneDesktopApp();
  ~OrvaneDesktopApp() override;

  // Shows the window and runs the event loop; the process's exit status.
  int run();
  // Builds and shows the window with its menu, then watches for SIGTERM and SIGINT.
  void show();
  // A second launch's request: the window comes forward, restored if it was minimised.
  void bringToFront();

  EngineController& controller();
  MainWindow& window() { return *window_; }
  QAction* checkForUpdatesAction() const { return checkForUpdates_; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void buildMenu();
  void installSignalHandlers();
  void handleTerminationSignal();
  void stopEngineOnTerminate();
  void stopForExit();
  // Stops for the exit and ends the event loop; no window is asked, so none can refuse.
  void quitNow();

  std::unique_ptr<SoftwareUpdater> updater_;
  std::unique_ptr<EngineController> controller_;
  std::unique_ptr<MainWindow> window_;
  CheckForUpdatesState* updatesState_ = nullptr;
  QAction* checkForUpdates_ = nullptr;
  std::unique_ptr<TerminationSignals> signals_;
  bool stoppedForExit_ = false;
};

} // namespace orvane
