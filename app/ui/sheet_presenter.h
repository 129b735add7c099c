// The one place that decides which sheet the main window shows: at most one at a time, a
// newly presented sheet replaces the one shown, and every way a sheet goes away (its own
// buttons, the platform, being replaced) is reported once through `closed`.
//
// While a sheet shows, the window's content takes no input, but its frame and menu stay live:
// a window-modal dialog would make Qt drop the window's close request and shut its menu, so
// the program could be neither closed nor quit. The sheet is a dialog of the window (transient
// for it) and stays above it: the window's activation brings the sheet back over it. When the last
// sheet goes, the focus returns to the control that opened it, or to where it was before, as a
// dialog's does; left to Qt, it would fall to the window's first control, where one key would open
// a sheet again. Main thread only.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <optional>
class QWidget;

namespace orvane {

enum class ActiveSheet { settings, onboarding, notes };

class SheetPresenter : public QObject {
  Q_OBJECT
public:
  // Builds a sheet's dialog for the window; the presenter shows it and owns it.
  using Factory = std::function<QDialog*(QWidget* window)>;

  explicit SheetPresenter(QWidget* window);
  ~SheetPresenter() override;

  void setFactory(ActiveSheet sheet, Factory factory);

  // Shows `sheet`, replacing any other; the same sheet again changes nothing. A sheet without
  // a factory is recorded as active but shows nothing. `opener`, the control the user pressed,
  // takes the focus when the sheet goes; without one, the control that had it.
  void present(ActiveSheet sheet, QWidget* opener = nullptr);
  // Closes `sheet` only when it is the one shown; another sheet stays.
  void dismiss(ActiveSheet sheet);

  std::optional<ActiveSheet> active() const { return active_; }
  QDialog* dialog() const { return dialog_; }

signals:
  void activeChanged();
  // A sheet went away, however it was closed.
  void closed(orvane::ActiveSheet sheet);

private:
  // Closes the sheet shown; `last`: no other follows it.
  void takeDown(bool last);
  void returnFocus();
  // The window's content: a main window's central widget.
  void blockContent(bool blocked);

  QWidget* window_;
  std::map<ActiveSheet, Factory> factories_;
  std::optional<ActiveSheet> active_;
  QPointer<QDialog> dialog_;
  QPointer<QWidget> returnTo_;
};

} // namespace orvane
