// Keeps the keyboard focus of a window where the user put it, or somewhere harmless. When the
// control holding the focus is hidden or disabled, Qt hands the focus on along the Tab chain,
// and it can land in a text field that selects its text: the next key would replace it. The
// guard lets a control take the focus by Tab only while a Tab key is being handled, and parks
// any other hand-over, and the focus of a deleted control, on `park`. Clicks and code move the
// focus as before. It also rings the control that holds the focus, in the accent, clear of
// its edge, unless the control draws its own ring (property "drawsFocusRing"), and keeps the
// Tab chain of `park`'s controls in their laid-out order as controls come and go.
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace orvane {

class FocusGuard : public QObject {
  Q_OBJECT
public:
  // Watches the controls inside `window`; `park` takes the focus they lose.
  FocusGuard(QWidget* window, QWidget* park);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void parkFocus();

  QPointer<QWidget> window_;
  QPointer<QWidget> park_;
  bool tabbing_ = false;    // a Tab key is being handled in this turn of the event loop
  bool reordering_ = false; // the Tab chain is to be made again from the layout
};

// Rings the control inside `window` that holds the focus, in the accent, clear of its edge,
// unless it draws its own ring (property "drawsFocusRing") or is `except`.
void ringFocus(QWidget* window, QWidget* except = nullptr);

// Makes Tab visit the controls inside `root` in the order they are laid out, top to bottom and
// left to right, rather than in the order they were made; call again after adding controls.
void orderTabsAsLaidOut(QWidget* root);

} // namespace orvane
