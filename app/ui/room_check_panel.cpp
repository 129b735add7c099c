/*
 * Lists room-check results as rows in an inner layout above a fixed footnote. setResults discards
 * every earlier row before building one per result, so the panel shows only the list it was last
 * given.
 */
#include "app/ui/room_check_panel.h"

#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvane {

RoomCheckPanel::RoomCheckPanel(QWidget* parent)
    : Card(Metrics::bannerRadius, themed(Palette::accentSoft, 0.6), parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(Metrics::around(Metrics::compactPadding));
  column->setSpacing(Metrics::tightSpacing);
  lines_ = new QVBoxLayout;
  lines_->setSpacing(Metrics::tightSpacing);
  column->addLayout(lines_);
  auto* footnote =
      new Text(tr("Tells you each phone can hear the room speaker. Timing measurements are not "
                  "shown yet — they are not stable enough to act on."),
               Type::footnote, themed(Palette::secondaryInk));
  footnote->setWordWrap(true);
  column->addWidget(footnote);
}

void RoomCheckPanel::setResults(const QList<RoomCheck::Result>& results) {
  // Only the rows in lines_ are removed; the footnote sits in the outer column and stays. Each
  // taken item's widget and the item itself are deleted here, because taking an item out of the
  // layout frees neither.
  while (QLayoutItem* item = lines_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& result : results) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Metrics::itemSpacing);
    // A phone that heard the chirp gets a purple check; one that did not gets a coral warning
    // triangle and a longer hint.
    row->addWidget(result.heard ? new SymbolView(Symbol::checkmarkCircleFill, Metrics::smallIcon,
                                                 themed(Palette::purple))
                                : new SymbolView(Symbol::exclamationmarkTriangleFill,
                                                 Metrics::smallIcon, themed(Palette::coral)));
    row->addWidget(new Text(result.name, Type::body, themed(Palette::ink)));
    auto* verdict = new Text(result.heard ? tr("hears the room")
                                          : tr("did not hear the room — check it is not muted or "
                                               "microphone-only, and that it is near the speaker"),
                             Type::label, themed(Palette::secondaryInk));
    verdict->setWordWrap(true);
    row->addWidget(verdict, 1);
    lines_->addWidget(line);
  }
}

} // namespace orvane
