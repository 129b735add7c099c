// One line of text, cut with an ellipsis when the space is too narrow.
#pragma once

#include "app/ui/theme.h"

#include <QWidget>

namespace orvane {

class ElidedLabel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText)
public:
  ElidedLabel(const QString& text, const QFont& font, ThemeColour colour,
              QWidget* parent = nullptr);
  ElidedLabel(const QString& text, TextLook look, ThemeColour colour, QWidget* parent = nullptr);
  ElidedLabel(const QString& text, int size, QFont::Weight weight, ThemeColour colour,
              QWidget* parent = nullptr);
  void setText(const QString& text);
  // Where a text too long is cut: at the end unless set (a path reads best cut in the middle).
  void setElideMode(Qt::TextElideMode mode);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QString text_;
  ThemeColour colour_;
  Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

} // namespace orvane
