// The results of the last room check: one line per phone, whether it heard the chirp.
#pragma once

#include "app/controller/engine_controller.h"
#include "app/ui/widgets/card.h"

class QVBoxLayout;

namespace orvane {

class RoomCheckPanel : public Card {
  Q_OBJECT
public:
  explicit RoomCheckPanel(QWidget* parent = nullptr);
  void setResults(const QList<RoomCheck::Result>& results);

private:
  QVBoxLayout* lines_;
};

} // namespace orvane
