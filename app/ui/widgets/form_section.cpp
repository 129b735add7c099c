/*
 * Builds a titled group of form rows. The constructor stacks a headline Text over a rounded Card
 * and keeps the card's vertical layout in rows_. Every add method ends in addRow, so rows appear
 * on the card in the order they are added.
 */
#include "app/ui/widgets/form_section.h"

#include "app/ui/theme.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/text.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvane {

FormSection::FormSection(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(Metrics::formTitleGap);
  auto* header = new Text(title, textStyleFont(TextStyle::headline), themed(Palette::ink));
  header->setContentsMargins(Metrics::formTitleIndent, 0, 0, 0);
  column->addWidget(header);
  auto* card = new Card(Metrics::formRadius, themed(Palette::card));
  rows_ = new QVBoxLayout(card);
  rows_->setContentsMargins(Metrics::formPaddingX, Metrics::formPaddingY, Metrics::formPaddingX,
                            Metrics::formPaddingY);
  rows_->setSpacing(Metrics::formRowSpacing);
  column->addWidget(card);
}

QWidget* FormSection::addRow(QWidget* row) {
  // A QAbstractButton row is aligned left so it keeps its own width; any other widget gets no
  // alignment and fills the card's width.
  rows_->addWidget(row, 0, qobject_cast<QAbstractButton*>(row) ? Qt::AlignLeft : Qt::Alignment());
  return row;
}

QWidget* FormSection::addLabelledRow(const QString& label, QWidget* control) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(Metrics::formRowSpacing);
  auto* name = new Text(label, textStyleFont(TextStyle::body), themed(Palette::ink));
  line->addWidget(name);
  // A control that wants the room gets it; any other keeps to the right edge.
  if (control->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag) {
    line->addWidget(control, 1);
  } else {
    line->addStretch(1);
    line->addWidget(control);
  }
  // The control takes the label's text as its accessible name, since the Text beside it is a
  // separate widget.
  control->setAccessibleName(label);
  return addRow(row);
}

Text* FormSection::addCaption(const QString& text) {
  auto* caption = new Text(text, textStyleFont(TextStyle::caption), themed(Palette::secondaryInk));
  caption->setWordWrap(true);
  addRow(caption);
  return caption;
}

} // namespace orvane
