// One connected phone: its state, device name and the person's name, and, by state, the
// approval buttons or its level, mute, gain and same-room controls. The row lives as long as
// its peer id is listed and is updated in place on every poll, so focus and a drag survive;
// a model value never overwrites a field the user is editing or a slider being held.
#pragma once

#include "app/base/peer.h"
#include "app/ui/widgets/card.h"

class QLineEdit;
class QSlider;

namespace orvane {

class Badge;
class Button;
class EngineController;
class Dot;
class ElidedLabel;
class LevelBar;
class PersonTags;
class SymbolView;
class Switch;
class Text;

class PhoneRow : public Card {
  Q_OBJECT
public:
  PhoneRow(EngineController& controller, PersonTags& tags, const Peer& peer,
           QWidget* parent = nullptr);

  void setPeer(const Peer& peer);
  const Peer& peer() const { return peer_; }

  // The link figures: round trip (when measured), buffer, lost packets (when any).
  static QString statsText(const Peer& peer);
  // The slider position of a gain: hundredths, clamped to 0...2, 0 for NaN.
  static int sliderPosition(double gain);

  QLineEdit* nameField() const { return nameField_; }
  QSlider* gainSlider() const { return gain_; }
  Switch* muteSwitch() const { return mute_; }
  Switch* sameRoomSwitch() const { return sameRoom_; }
  Button* allowButton() const { return allow_; }
  Button* denyButton() const { return deny_; }

private:
  void showTag();
  QWidget* buildApproval();
  QWidget* buildActive();

  EngineController& controller_;
  PersonTags& tags_;
  Peer peer_;

  Dot* dot_;
  ElidedLabel* name_;
  QLineEdit* nameField_;
  Badge* micOnly_;
  Badge* sameRoomBadge_;
  QWidget* battery_;
  Text* batteryText_;
  Text* stateText_;
  QWidget* approval_;
  Button* allow_ = nullptr;
  Button* deny_ = nullptr;
  QWidget* active_;
  LevelBar* level_ = nullptr;
  Switch* mute_ = nullptr;
  QSlider* gain_ = nullptr;
  Text* stats_ = nullptr;
  Switch* sameRoom_ = nullptr;
};

} // namespace orvane
