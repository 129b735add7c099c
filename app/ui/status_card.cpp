/*
 * Builds the status card as a row: a severity icon beside a column holding the title, a wrapping
 * selectable detail and the caller's install block. The constructor connects every signal whose
 * value the diagnosis reads to refresh, then calls refresh once so the card starts filled. refresh
 * recomputes the whole diagnosis, skips work when it matches the one shown, and otherwise retints
 * the card, swaps icon and texts, and toggles the install block.
 */
#include "app/ui/status_card.h"

#include "app/controller/engine_controller.h"
#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvane {

namespace {

// Returns one of the Palette functions itself, not a colour, because that is what themed() takes
// here and in refresh.
QColor (*severityColour(StatusDiagnosis::Severity s))() {
  switch (s) {
  case StatusDiagnosis::Severity::ok:
    return Palette::green;
  case StatusDiagnosis::Severity::warning:
    return Palette::orange;
  case StatusDiagnosis::Severity::error:
    return Palette::coral;
  }
  // Reached only for a value outside the three enumerators; falls back to the error tint.
  return Palette::coral;
}

Symbol severitySymbol(StatusDiagnosis::Severity s) {
  switch (s) {
  case StatusDiagnosis::Severity::ok:
    return Symbol::checkmarkCircleFill;
  case StatusDiagnosis::Severity::warning:
    return Symbol::exclamationmarkCircleFill;
  case StatusDiagnosis::Severity::error:
    return Symbol::xmarkOctagonFill;
  }
  return Symbol::xmarkOctagonFill;
}

} // namespace

StatusCard::StatusCard(EngineController& controller, QWidget* installBlock, QWidget* parent)
    : Card(Metrics::bannerRadius, themed(Palette::coral, 0.1), parent), controller_(controller),
      installBlock_(installBlock) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(Metrics::around(Metrics::bannerPadding));
  row->setSpacing(Metrics::iconSpacing);
  icon_ = new SymbolView(Symbol::xmarkOctagonFill, Metrics::statusIcon, themed(Palette::coral));
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(Metrics::statusLineSpacing);
  title_ = new Text(QString(), Type::title, themed(Palette::ink));
  column->addWidget(title_);
  detail_ = new Text(QString(), Type::body, themed(Palette::secondaryInk));
  detail_->setWordWrap(true);
  detail_->setSelectable(true);
  column->addWidget(detail_);
  // Reparenting makes the card the block's Qt owner; the top margin sets it apart from the detail
  // text.
  installBlock_->setParent(this);
  installBlock_->setContentsMargins(0, Metrics::installGap, 0, 0);
  // The block's own rows keep its buttons at the left; aligned here, its wrapping texts would
  // take a narrow width and be cut off below.
  column->addWidget(installBlock_);
  column->addStretch(1);
  row->addLayout(column, 1);

  // Each signal here changes a fact statusDiagnosis reads; a fact without its signal would leave
  // the card stale until another one fires.
  for (auto changed :
       {&EngineController::devicesChanged, &EngineController::isRunningChanged,
        &EngineController::startFailureChanged, &EngineController::speakerPipeReceivingChanged,
        &EngineController::micPipeProducingChanged, &EngineController::sessionNameChanged})
    connect(&controller_, changed, this, &StatusCard::refresh);
  for (auto changed : {&EngineSettings::speakerPipeUIDChanged, &EngineSettings::micPipeUIDChanged})
    connect(&controller_.settings(), changed, this, &StatusCard::refresh);
  connect(&controller_.phones(), &PhoneList::peersChanged, this, &StatusCard::refresh);
  refresh();
}

void StatusCard::refresh() {
  const StatusDiagnosis d = statusDiagnosis(controller_);
  // Equal diagnoses (same severity, texts and action) redraw nothing; the first call always passes
  // because shown_ starts empty.
  if (shown_ == d) return;
  shown_ = d;
  auto colour = severityColour(d.severity);
  setFill(themed(colour, 0.1));
  icon_->setSymbol(severitySymbol(d.severity), themed(colour));
  title_->setText(d.title);
  detail_->setText(d.detail);
  // Only the missing-devices case carries installAudioDevices, so any later diagnosis hides the
  // block again.
  installBlock_->setVisible(d.action == StatusDiagnosis::Action::installAudioDevices);
}

} // namespace orvane
