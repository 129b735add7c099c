// One titled group of a settings form: its header above, its rows on one rounded card.
#pragma once

#include <QWidget>

class QVBoxLayout;

namespace orvane {

class Text;

class FormSection : public QWidget {
  Q_OBJECT
public:
  explicit FormSection(const QString& title, QWidget* parent = nullptr);

  // A row across the card's whole width; a button keeps its own width on the left.
  QWidget* addRow(QWidget* row);
  // The label on the left, the control on the right; the row is returned to show or hide.
  QWidget* addLabelledRow(const QString& label, QWidget* control);
  // A note under a row, in the caption style and the secondary colour.
  Text* addCaption(const QString& text);

private:
  QVBoxLayout* rows_;
};

} // namespace orvane
