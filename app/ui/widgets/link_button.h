// A borderless button that reads as a link: one line of underlined text in a theme colour,
// cut in the middle when too narrow, so both ends of a path stay readable.
#pragma once

#include "app/ui/theme.h"

#include <QAbstractButton>

namespace orvane {

class LinkButton : public QAbstractButton {
  Q_OBJECT
public:
  LinkButton(const QString& text, int size, ThemeColour colour, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent*) override;

private:
  ThemeColour colour_;
};

} // namespace orvane
