#include "app/ui/room_check_panel.h"

#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvane {

RoomCheckPanel::RoomCheckPanel(QWidget* parent)
    : Card(10, themed(Palette::accentSoft, 0.6), parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(4);
  lines_ = new QVBoxLayout;
  lines_->setSpacing(4);
  column->addLayout(lines_);
  auto* footnote = new Text(
      QStringLiteral("Tells you each phone can hear the room speaker. Timing measurements are not "
                     "shown yet — they are not stable enough to act on."),
      11, QFont::Medium, themed(Palette::secondaryInk));
  footnote->setWordWrap(true);
  column->addWidget(footnote);
}

void RoomCheckPanel::setResults(const QList<RoomCheck::Result>& results) {
  while (QLayoutItem* item = lines_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& result : results) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(
        result.heard
            ? new SymbolView(Symbol::checkmarkCircleFill, 14, themed(Palette::purple))
            : new SymbolView(Symbol::exclamationmarkTriangleFill, 14, themed(Palette::coral)));
    row->addWidget(new Text(result.name, 13, QFont::Medium, themed(Palette::ink)));
    auto* verdict =
        new Text(result.heard ? QStringLiteral("hears the room")
                              : QStringLiteral("did not hear the room — check it is not muted or "
                                               "microphone-only, and that it is near the speaker"),
                 12, QFont::Medium, themed(Palette::secondaryInk));
    verdict->setWordWrap(true);
    row->addWidget(verdict, 1);
    lines_->addWidget(line);
  }
}

} // namespace orvane
