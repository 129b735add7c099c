// A switch-style toggle with its label before it, checkable like any button.
#pragma once

#include <QAbstractButton>

namespace orvane {

class Switch : public QAbstractButton {
  Q_OBJECT
public:
  // fontSize of the label; the track is the small size the rows use.
  Switch(const QString& label, int fontSize, QWidget* parent = nullptr);
  // Shows a value from the model without emitting toggled or clicked.
  void setCheckedQuietly(bool on);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent*) override;
};

} // namespace orvane
