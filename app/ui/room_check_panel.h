// The results of the last room check: one line per phone, whether it heard the chirp.
#pragma once

#include "app/model/desktop_engine.h"
#include "app/ui/widgets/card.h"

class QVBoxLayout;

namespace orvane {

class RoomCheckPanel : public Card {
  Q_OBJECT
public:
  explicit RoomCheckPanel(QWidget* parent = nullptr);
  void show(const QList<DesktopEngine::RoomCheck>& results);

private:
  using QWidget::show;
  QVBoxLayout* lines_;
};

} // namespace orvane
