// The status card: the diagnosis of the audio path with its icon and tint, and, when the
// diagnosis asks for it, the plug-in installer under the detail.
#pragma once

#include "app/ui/status_diagnosis.h"
#include "app/ui/widgets/card.h"

#include <optional>

namespace orvane {

class EngineController;
class SymbolView;
class Text;

class StatusCard : public Card {
  Q_OBJECT
public:
  // `installBlock` is shown under the detail while the diagnosis offers the installer.
  StatusCard(EngineController& controller, QWidget* installBlock, QWidget* parent = nullptr);
  const std::optional<StatusDiagnosis>& shown() const { return shown_; }

private:
  void refresh();

  EngineController& controller_;
  QWidget* installBlock_;
  SymbolView* icon_;
  Text* title_;
  Text* detail_;
  std::optional<StatusDiagnosis> shown_;
};

} // namespace orvane
