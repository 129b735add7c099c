/*
 * Keeps the phones list in step with the controller. showPeers runs at construction and on each
 * peersChanged; it matches the listed peers to existing rows by id, or by fingerprint for a phone
 * back under a new id, and creates or deletes rows only as needed. The room-check button, its
 * error and its results are redrawn on any of the room check's three change signals. The
 * empty-state text follows the controller's running state and session name.
 */
#include "app/ui/phones_section.h"

#include "app/controller/engine_controller.h"
#include "app/ui/phone_row.h"
#include "app/ui/room_check_panel.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/focus_guard.h"
#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

namespace orvane {

PhonesSection::PhonesSection(EngineController& controller, PersonTags& tags, QWidget* parent)
    : QWidget(parent), controller_(controller), tags_(tags) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(Metrics::listSpacing);

  auto* header = new QHBoxLayout;
  header->addWidget(new Text(tr("Phones"), Type::title, themed(Palette::ink)));
  header->addStretch(1);
  roomCheck_ = new Button(QString(), Button::Style::standard);
  roomCheck_->setToolTip(
      tr("Plays a short chirp through the room speaker and reports which phones can hear it."));
  connect(roomCheck_, &QAbstractButton::clicked, &controller_.roomCheck(), &RoomCheck::start);
  header->addWidget(roomCheck_);
  column->addLayout(header);

  error_ = new Text(QString(), Type::label, themed(Palette::coralText));
  error_->setWordWrap(true);
  column->addWidget(error_);
  results_ = new RoomCheckPanel;
  column->addWidget(results_);

  rowsLayout_ = new QVBoxLayout;
  rowsLayout_->setSpacing(Metrics::listSpacing);
  column->addLayout(rowsLayout_);

  empty_ = new Card(Metrics::cardRadius, themed(Palette::card));
  auto* emptyRow = new QHBoxLayout(empty_);
  emptyRow->setContentsMargins(Metrics::around(Metrics::cardPadding));
  emptyRow->setSpacing(Metrics::iconSpacing);
  emptyRow->addWidget(
      new SymbolView(Symbol::iphone, Metrics::emptyIcon, themed(Palette::secondaryInk, 0.35)));
  emptyText_ = new Text(QString(), Type::body, themed(Palette::secondaryInk));
  emptyText_->setWordWrap(true);
  emptyRow->addWidget(emptyText_, 1);
  column->addWidget(empty_);

  connect(&controller_.phones(), &PhoneList::peersChanged, this, &PhonesSection::showPeers);
  for (auto changed :
       {&RoomCheck::runningChanged, &RoomCheck::resultsChanged, &RoomCheck::errorChanged})
    connect(&controller_.roomCheck(), changed, this, &PhonesSection::showRoomCheck);
  for (auto changed : {&EngineController::isRunningChanged, &EngineController::sessionNameChanged})
    connect(&controller_, changed, this, &PhonesSection::showEmptyText);
  showPeers();
  showRoomCheck();
  showEmptyText();
}

void PhonesSection::showPeers() {
  const auto& peers = controller_.phones().peers();
  QMap<quint32, PhoneRow*> kept;
  bool reordered = false;
  // Example: there are rows for ids 1 and 2, and a poll lists 2, then 3, where 3 carries the
  // fingerprint of 1. Row 2 is taken by id and moved to index 0. No row has id 3, so the row of 1
  // is taken as a returning phone and updated. Nothing is left in rows_ to delete.
  for (int i = 0; i < peers.size(); ++i) {
    const Peer& peer = peers[i];
    PhoneRow* row = rows_.take(peer.id);
    if (!row) row = takeRowOfReturningPhone(peer, peers);
    if (row) {
      row->setPeer(peer);
    } else {
      row = new PhoneRow(controller_, tags_, peer);
    }
    // Rows are moved only when out of place, so an unchanged list touches neither the layout nor
    // the Tab order.
    if (rowsLayout_->indexOf(row) != i) {
      rowsLayout_->insertWidget(i, row);
      reordered = true;
    }
    kept.insert(peer.id, row);
  }
  // Whatever is still in rows_ matched no listed peer.
  for (PhoneRow* gone : std::as_const(rows_)) delete gone;
  rows_ = kept;
  // New rows join the Tab chain at its end; Tab goes down the list as it is shown.
  if (reordered) orderTabsAsLaidOut(this);
  empty_->setVisible(peers.isEmpty());
  roomCheck_->setVisible(!peers.isEmpty());
}

// A phone back under a new id keeps its row, and with it the focus and what is being typed.
PhoneRow* PhonesSection::takeRowOfReturningPhone(const Peer& peer, const QList<Peer>& peers) {
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    const Peer& was = it.value()->peer();
    // Only a row whose old id is absent from the whole new list may be taken, so a phone still
    // listed further down keeps its own row.
    const bool gone =
        std::none_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == was.id; });
    // A fingerprint that is empty or made only of zero bytes never matches, so phones lacking a
    // fingerprint never take over each other's rows.
    if (gone && was.fingerprint == peer.fingerprint &&
        was.fingerprint.count('\0') != was.fingerprint.size()) {
      PhoneRow* row = it.value();
      rows_.erase(it);
      return row;
    }
  }
  return nullptr;
}

void PhonesSection::showRoomCheck() {
  const bool running = controller_.roomCheck().running();
  roomCheck_->setText(running ? tr("Listening…") : tr("Check the room"));
  // The button is disabled while a check runs, so a second click cannot start another check over
  // it.
  roomCheck_->setEnabled(!running);
  const auto& error = controller_.roomCheck().error();
  error_->setVisible(error.has_value());
  error_->setText(error.value_or(QString()));
  const auto& results = controller_.roomCheck().results();
  results_->setVisible(!results.isEmpty());
  results_->setResults(results);
}

void PhonesSection::showEmptyText() {
  emptyText_->setText(
      controller_.isRunning()
          ? tr("None yet. Open Orvane on a phone and tap \"%1\".").arg(controller_.sessionName())
          : tr("Press Start to accept phones."));
}

} // namespace orvane
