// The band at the top of the main window: brand mark, wordmark and tagline, the help and
// settings buttons, and Start/Stop.
#pragma once

#include "app/ui/widgets/card.h"

class QShortcut;

namespace orvane {

class Button;
class EngineController;
class SymbolButton;

class WindowHeader : public Card {
  Q_OBJECT
public:
  WindowHeader(EngineController& controller, QWidget* parent = nullptr);
  Button* startStopButton() const { return startStop_; }
  SymbolButton* helpButton() const { return help_; }
  SymbolButton* settingsButton() const { return settings_; }

signals:
  void helpRequested();
  void settingsRequested();

private:
  void showRunning();

  EngineController& controller_;
  SymbolButton* help_;
  SymbolButton* settings_;
  Button* startStop_;
  QShortcut* returnKey_;
  QShortcut* enterKey_;
};

} // namespace orvane
