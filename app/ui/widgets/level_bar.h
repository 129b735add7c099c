// A level meter: a faint track and a fill as wide as the level (0 to 1, clamped).
#pragma once

#include "app/ui/theme.h"

#include <QWidget>

namespace orvane {

class LevelBar : public QWidget {
  Q_OBJECT
public:
  explicit LevelBar(ThemeColour tint, QWidget* parent = nullptr);
  void setLevel(float level);
  void setTint(ThemeColour tint);
  float level() const { return level_; }
  // The filled fraction: 0 for a level at or below 0 and for NaN, 1 at or above 1.
  static qreal clamped(float level);

protected:
  void paintEvent(QPaintEvent*) override;

private:
  float level_ = 0;
  ThemeColour tint_;
};

} // namespace orvane
