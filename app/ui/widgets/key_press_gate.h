// One action per physical key press. A held key repeats; on X11 the server sends each repeat
// as a release and a press, and Qt flags only some of them as repeats, so a held Return would
// start, fail and start again, or page through a sheet, at the repeat rate. The gate lets a
// press through only when the key's release was seen since its last press that went through,
// and lets a release through only when the key is really up: on X11 it asks the server, whose
// key state stays down through its own repeats. Repeats still reach a text field, where a held
// key is expected to type again, except the keys that act (Return, Enter, Escape). A press
// stopped here also triggers no shortcut.
//
// It also holds the one rule for Space and Return on a button, whatever the platform theme
// says (GTK's lets Return press a focused button): Space presses the focused button when it is
// let go, and only when its press began on that button; Return presses, in a sheet, the button
// that shows the focus ring (a switch's ring stands for no press: the sheet's default button
// then), and in the main window no button at all, where it is Start's shortcut alone.
// One gate per application, installed on it; main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>
#include <optional>

class QAbstractButton;
class QKeyEvent;
class QWidget;

namespace orvane {

class KeyPressGate : public QObject {
  Q_OBJECT
public:
  // Whether a key, by its native scan code, is down now; none where the platform cannot say.
  using KeyDown = std::function<std::optional<bool>(quint32 nativeScanCode)>;

  // The application's gate, made and installed on first use.
  static KeyPressGate& install();
  // For tests: where the key state comes from (the X server by default).
  void setKeyDown(KeyDown keyDown) { keyDown_ = std::move(keyDown); }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  KeyPressGate();
  // Whether this press is a new physical press; records it as held when it is.
  bool newPress(const QKeyEvent& key);
  bool physicalRelease(const QKeyEvent& key);
  // Applies the buttons' rule to a key that passed the gate; true when it took the key.
  bool buttonKey(QWidget* widget, const QKeyEvent& key);
  void disarm();

  KeyDown keyDown_;
  QSet<quint64> held_; // keys pressed, whose release has not been seen
  // The verdict on the press whose shortcut check just ran: its key event comes next.
  std::optional<std::pair<quint64, bool>> checked_;
  // The button a Space press began on, and that key: its release presses the button.
  QPointer<QAbstractButton> armed_;
  quint64 armedKey_ = 0;
};

} // namespace orvane
