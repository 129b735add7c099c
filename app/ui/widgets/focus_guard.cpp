#include "app/ui/widgets/focus_guard.h"

#include "app/ui/theme.h"

#include <QApplication>
#include <QChildEvent>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

namespace orvane {

namespace {

// The styles' own focus marks are faint (a thin tint on a standard button, a field's border);
// this one reads at a glance on the window and on a card, in both looks.
class FocusRing : public QFocusFrame {
public:
  using QFocusFrame::QFocusFrame;

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Palette::purple(), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }
};

} // namespace

void ringFocus(QWidget* window, QWidget* except) {
  // A child of the window: the ring, and with it the connection, end with the window.
  auto* ring = new FocusRing(window);
  ring->hide(); // until a control takes the focus
  QObject::connect(qApp, &QApplication::focusChanged, ring,
                   [ring, window, except = QPointer<QWidget>(except)](QWidget*, QWidget* now) {
                     const bool ringed = now && now != except && window->isAncestorOf(now) &&
                                         !now->property("drawsFocusRing").toBool();
                     ring->setWidget(ringed ? now : nullptr);
                   });
}

FocusGuard::FocusGuard(QWidget* window, QWidget* park)
    : QObject(window), window_(window), park_(park) {
  ringFocus(window, park);
  qApp->installEventFilter(this);
  // A deleted control leaves no focus at all; the next activation would hand it to the first
  // control of the chain.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now == nullptr && window_ && window_->isActiveWindow())
      QTimer::singleShot(0, this, [this] {
        if (QApplication::focusWidget() == nullptr && window_ && window_->isActiveWindow())
          parkFocus();
      });
  });
}

bool FocusGuard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ChildAdded && park_ && watched->isWidgetType() &&
      static_cast<QChildEvent*>(event)->child()->isWidgetType() &&
      (watched == park_ || park_->isAncestorOf(static_cast<QWidget*>(watched)))) {
    // A control made later (a banner's buttons, a phone's row) would join the Tab chain at its
    // end; once it is laid out, the chain is made again from the layout.
    if (!reordering_) {
      reordering_ = true;
      QTimer::singleShot(0, this, [this] {
        reordering_ = false;
        if (park_) orderTabsAsLaidOut(park_);
      });
    }
  } else if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && !tabbing_) {
      tabbing_ = true;
      QTimer::singleShot(0, this, [this] { tabbing_ = false; });
    }
  } else if (event->type() == QEvent::FocusIn && !tabbing_) {
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    auto* widget = qobject_cast<QWidget*>(watched);
    if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && widget &&
        widget != park_ && window_ && window_->isAncestorOf(widget)) {
      parkFocus();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

namespace {

void collectLaidOut(QWidget* widget, QList<QWidget*>& controls);

void collectLaidOut(QLayout* layout, QList<QWidget*>& controls) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget())
      collectLaidOut(w, controls);
    else if (QLayout* inner = item->layout())
      collectLaidOut(inner, controls);
  }
}

void collectLaidOut(QWidget* widget, QList<QWidget*>& controls) {
  if (widget->focusPolicy() & Qt::TabFocus) controls << widget;
  if (widget->focusProxy()) return;
  if (auto* scroll = qobject_cast<QScrollArea*>(widget); scroll && scroll->widget())
    collectLaidOut(scroll->widget(), controls);
  else if (QLayout* layout = widget->layout())
    collectLaidOut(layout, controls);
}

} // namespace

void orderTabsAsLaidOut(QWidget* root) {
  QList<QWidget*> controls;
  collectLaidOut(root, controls);
  for (qsizetype i = 1; i < controls.size(); ++i)
    QWidget::setTabOrder(controls[i - 1], controls[i]);
}

void FocusGuard::parkFocus() {
  if (park_) park_->setFocus(Qt::OtherFocusReason);
}

} // namespace orvane
