/*
 * Builds a card column of a title pill with a status dot, a device line, a level bar and a status
 * footnote. The title and the two status wordings come from Texts at construction. setFlow
 * rewrites the device, colours, level and wording together, and deviceLine and level read back
 * what was last set.
 */
#include "app/ui/flow_card.h"

#include "app/ui/widgets/dot.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/level_bar.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvane {

FlowCard::FlowCard(Texts texts, QWidget* parent)
    : Card(Metrics::cardRadius, themed(Palette::card), parent), texts_(std::move(texts)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(Metrics::around(Metrics::cardPadding));
  column->setSpacing(Metrics::lineSpacing);
  auto* pill = new QHBoxLayout;
  pill->setSpacing(Metrics::dotSpacing);
  // Starts in the same dim tint setFlow uses for an inactive flow, so an untouched card reads as
  // idle.
  dot_ = new Dot(Metrics::flowDot, themed(Palette::secondaryInk, 0.25));
  pill->addWidget(dot_);
  pill->addWidget(new Text(texts_.title, Type::label, themed(Palette::secondaryInk)));
  pill->addStretch(1);
  column->addLayout(pill);
  device_ = new ElidedLabel(QString(), Type::device, themed(Palette::ink));
  column->addWidget(device_);
  level_ = new LevelBar(themed(Palette::secondaryInk, 0.2));
  column->addWidget(level_);
  status_ = new Text(QString(), Type::footnote, themed(Palette::secondaryInk));
  column->addWidget(status_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void FlowCard::setFlow(const QString& deviceLine, bool active, float level) {
  device_->setText(deviceLine);
  // Active turns the dot, bar and footnote green; inactive puts back the constructor's dim tints.
  dot_->setColour(active ? themed(Palette::green) : themed(Palette::secondaryInk, 0.25));
  level_->setTint(active ? themed(Palette::green) : themed(Palette::secondaryInk, 0.2));
  // The level is applied even when inactive; only its tint dims.
  level_->setLevel(level);
  status_->setText(active ? texts_.active : texts_.inactive);
  status_->setColour(active ? themed(Palette::greenText) : themed(Palette::secondaryInk));
}

QString FlowCard::deviceLine() const { return device_->text(); }

float FlowCard::level() const { return level_->level(); }

} // namespace orvane
