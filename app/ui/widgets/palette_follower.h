// Keeps some palette roles of a widget on theme colours: sets them now and again whenever the
// widget's or the application's palette changes, so a switch between light and dark reaches
// the widgets that draw through the platform style (labels, fields, the window).
#pragma once

#include <QObject>
#include <QPalette>
#include <functional>

class QWidget;

namespace orvane {

class PaletteFollower : public QObject {
  Q_OBJECT
public:
  using Roles = std::function<void(QPalette&)>;
  // Owned by `widget`.
  PaletteFollower(QWidget* widget, Roles roles);
  // Sets the roles again, as after a palette change.
  void apply();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QWidget* widget_;
  Roles roles_;
  bool applying_ = false;
};

} // namespace orvane
