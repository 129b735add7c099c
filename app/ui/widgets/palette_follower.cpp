/*
 * Reapplies a role-setting function to a widget's palette. The constructor watches the widget's
 * events and applies once, and each palette change applies again. The applying_ flag absorbs the
 * change that setPalette itself raises.
 */
#include "app/ui/widgets/palette_follower.h"

#include <QEvent>
#include <QWidget>

namespace orvane {

PaletteFollower::PaletteFollower(QWidget* widget, Roles roles)
    : QObject(widget), widget_(widget), roles_(std::move(roles)) {
  widget_->installEventFilter(this);
  apply();
}

void PaletteFollower::apply() {
  if (applying_) return; // our own setPalette reports a change too
  applying_ = true;
  QPalette p = widget_->palette();
  roles_(p);
  widget_->setPalette(p);
  applying_ = false;
}

bool PaletteFollower::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_ &&
      (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
    apply();
  return false;
}

} // namespace orvane
