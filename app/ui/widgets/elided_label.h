// One line of text, cut with an ellipsis at the end when the space is too narrow.
#pragma once

#include "app/ui/theme.h"

#include <QWidget>

namespace orvane {

class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, int size, QFont::Weight weight, ThemeColour colour,
              QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  ThemeColour colour_;
};

}  // namespace orvane
