/*
 * Lays out a sheet's header as a padded row of title, stretch and a default Done button, set over
 * a thin divider. Clicking Done emits the header's done signal.
 */
#include "app/ui/widgets/sheet_header.h"

#include "app/ui/theme.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/key_press_gate.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvane {

SheetHeader::SheetHeader(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(Metrics::around(Metrics::sheetHeaderPadding));
  auto* name = new Text(title, textStyleFont(TextStyle::title3), themed(Palette::ink));
  row->addWidget(name);
  row->addStretch(1);
  done_ = new Button(tr("Done"), Button::Style::standard);
  done_->setDefault(true);
  connect(done_, &QPushButton::clicked, this, &SheetHeader::done);
  row->addWidget(done_);
  column->addLayout(row);
  auto* divider = new Card(0, themed(Palette::secondaryInk, 0.2));
  divider->setFixedHeight(Metrics::divider);
  column->addWidget(divider);
  // With the gate installed, a held Return clicks the default button once per physical press, not
  // at the repeat rate. install creates the gate only on first use.
  KeyPressGate::install(); // "Done" by Return, once per press
}

} // namespace orvane
