#include "app/ui/widgets/key_press_gate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <xcb/xcb.h>

namespace orvane {

namespace {

// The X server's own key state: its repeats of a held key release and press it within one
// step, so between them the key reads down, and up only once it is let go.
std::optional<bool> xServerKeyDown(quint32 code) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr || code == 0 || code > 255)
    return std::nullopt;
  xcb_connection_t* connection = x11->connection();
  xcb_query_keymap_reply_t* keymap =
      xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
  if (keymap == nullptr) return std::nullopt;
  const bool down = (keymap->keys[code / 8] >> (code % 8)) & 1;
  std::free(keymap);
  return down;
}

quint64 keyId(const QKeyEvent& key) {
  if (key.nativeScanCode() != 0) return key.nativeScanCode();
  return (quint64{1} << 32) | quint32(key.key());
}

bool acts(int key) {
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

bool isReturn(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// What Return presses in a sheet when the focus is on no push button.
QAbstractButton* defaultButton(QDialog* sheet) {
  for (auto* button : sheet->findChildren<QPushButton*>())
    if (button->isDefault() && button->isVisible() && button->isEnabled()) return button;
  return nullptr;
}

bool typesText(QObject* target) {
  auto* widget = qobject_cast<QWidget*>(target);
  return widget && widget->testAttribute(Qt::WA_InputMethodEnabled);
}

// The one event a key event is while it travels up from the focus widget to its window; the
// gate's verdict on it holds all the way.
struct Seen {
  const QEvent* event = nullptr;
  QPointer<QWidget> at;
  bool pass = true;
};
Seen seen;

} // namespace

KeyPressGate::KeyPressGate() : QObject(qApp), keyDown_(xServerKeyDown) {
  qApp->installEventFilter(this);
  // A Space let go elsewhere than where it was pressed presses nothing.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget*) {
    if (armed_ && old == armed_) disarm();
  });
  // A key let go while the focus moves between windows (a sheet that closes on the press)
  // may send its release to no window of ours: once the move is done, the server says which
  // keys are still held.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] {
    for (auto it = held_.begin(); it != held_.end();) {
      const std::optional<bool> down =
          *it <= 0xffffffffu && keyDown_ ? keyDown_(quint32(*it)) : std::nullopt;
      if (down && !*down)
        it = held_.erase(it);
      else
        ++it;
    }
  });
}

KeyPressGate& KeyPressGate::install() {
  static QPointer<KeyPressGate> gate;
  if (!gate) gate = new KeyPressGate;
  return *gate;
}

bool KeyPressGate::newPress(const QKeyEvent& key) {
  const quint64 id = keyId(key);
  if (key.isAutoRepeat() || held_.contains(id)) return false;
  held_.insert(id);
  return true;
}

bool KeyPressGate::physicalRelease(const QKeyEvent& key) {
  if (key.isAutoRepeat()) return false;
  if (keyDown_) {
    if (const std::optional<bool> down = keyDown_(key.nativeScanCode()); down && *down)
      return false;
  }
  held_.remove(keyId(key));
  return true;
}

void KeyPressGate::disarm() {
  if (armed_) armed_->setDown(false);
  armed_ = nullptr;
}

bool KeyPressGate::buttonKey(QWidget* widget, const QKeyEvent& key) {
  auto* button = qobject_cast<QAbstractButton*>(widget);
  const bool space = key.key() == Qt::Key_Space;
  if (button == nullptr || (!space && !isReturn(key.key()))) return false;
  if (key.type() == QEvent::KeyRelease) {
    if (space && armed_ == button && armedKey_ == keyId(key)) {
      disarm();
      if (button->isEnabled() && button->hasFocus()) button->click();
    }
    return true;
  }
  if ((key.modifiers() & ~Qt::KeypadModifier) != 0 || !button->isEnabled()) return true;
  if (space) {
    disarm();
    armed_ = button;
    armedKey_ = keyId(key);
    button->setDown(true);
    return true;
  }
  // The main window's Return is Start's shortcut, which had its turn before the key came here.
  auto* sheet = qobject_cast<QDialog*>(button->window());
  if (sheet == nullptr) return true;
  QAbstractButton* pressed = button->isCheckable() ? defaultButton(sheet) : button;
  if (pressed != nullptr) pressed->click();
  return true;
}

bool KeyPressGate::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
    return false;
  // The window passes the event on to its focus widget; it is judged there.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr) return false;
  // A new event may sit where the last one did; one passed up sits with a parent.
  if (seen.event == event && seen.at && widget != seen.at && widget->isAncestorOf(seen.at)) {
    seen.at = widget;
  } else {
    const auto& key = *static_cast<QKeyEvent*>(event);
    const quint64 id = keyId(key);
    bool pass = true;
    if (type == QEvent::KeyRelease) {
      checked_.reset();
      pass = physicalRelease(key);
    } else if (type == QEvent::KeyPress && checked_ && checked_->first == id) {
      pass = checked_->second;
      checked_.reset();
    } else {
      pass = newPress(key) || (typesText(widget) && !acts(key.key()));
      if (type == QEvent::ShortcutOverride) checked_ = std::pair{id, pass};
    }
    seen = {event, widget, pass};
    // Judged where the key arrives, the focused control; a key it takes goes no further.
    if (pass && type != QEvent::ShortcutOverride &&
        buttonKey(widget, *static_cast<QKeyEvent*>(event)))
      return true;
  }
  if (seen.pass) return false;
  // A stopped press also matches no shortcut: an accepted override keeps the shortcut map out.
  if (type == QEvent::ShortcutOverride) event->accept();
  return true;
}

} // namespace orvane
