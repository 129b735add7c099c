// One direction of the audio path: which device it runs through, whether audio is moving
// and how loud it is.
#pragma once

#include "app/ui/widgets/card.h"

namespace orvane {

class Dot;
class ElidedLabel;
class LevelBar;
class Text;

class FlowCard : public Card {
  Q_OBJECT
public:
  struct Texts {
    QString title;
    QString active;
    QString inactive;
  };
  explicit FlowCard(Texts texts, QWidget* parent = nullptr);

  void setFlow(const QString& deviceLine, bool active, float level);
  QString deviceLine() const;
  float level() const;

private:
  Texts texts_;
  Dot* dot_;
  ElidedLabel* device_;
  LevelBar* level_;
  Text* status_;
};

} // namespace orvane
