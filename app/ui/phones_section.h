// The lower part of the main window: the phones header with the room check, its error and
// results, and one row per listed phone (or the empty state). Rows are kept by peer id and
// updated in place, so a poll never rebuilds the row the user is working in.
#pragma once

#include "app/base/peer.h"

#include <QMap>
#include <QWidget>

class QVBoxLayout;

namespace orvane {

class Button;
class Card;
class EngineController;
class PersonTags;
class PhoneRow;
class RoomCheckPanel;
class Text;

class PhonesSection : public QWidget {
  Q_OBJECT
public:
  PhonesSection(EngineController& controller, PersonTags& tags, QWidget* parent = nullptr);

  PhoneRow* row(quint32 peerId) const { return rows_.value(peerId); }
  Button* roomCheckButton() const { return roomCheck_; }
  Text* roomCheckError() const { return error_; }
  RoomCheckPanel* roomCheckPanel() const { return results_; }
  Text* emptyText() const { return emptyText_; }

private:
  void showPeers();
  PhoneRow* takeRowOfReturningPhone(const Peer& peer, const QList<Peer>& peers);
  void showRoomCheck();
  void showEmptyText();

  EngineController& controller_;
  PersonTags& tags_;
  Button* roomCheck_;
  Text* error_;
  RoomCheckPanel* results_;
  Card* empty_;
  Text* emptyText_;
  QVBoxLayout* rowsLayout_;
  QMap<quint32, PhoneRow*> rows_;
};

} // namespace orvane
