#include "app/ui/sheet_presenter.h"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QWindow>

namespace orvane {

SheetPresenter::SheetPresenter(QWidget* window) : QObject(window), window_(window) {
  // A click on the window activates it, and a window manager raises it with that, over the
  // sheet it is waiting for: the sheet comes back above it and takes the keys. Not while a
  // menu of the window is open, which the sheet would cover.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* now) {
    // A sheet on its way out (hidden, its close not yet reported) stays down.
    if (!dialog_ || !dialog_->isVisible() || now == nullptr || now != window_->windowHandle() ||
        QApplication::activePopupWidget() != nullptr)
      return;
    dialog_->raise();
    // A sheet opened over the sheet (the licences over the settings) stays above that.
    QWidget* top = dialog_;
    for (QWidget* other : QApplication::topLevelWidgets()) {
      if (!other->isVisible() || other == dialog_) continue;
      for (QWidget* up = other->parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (up == dialog_) {
          other->raise();
          top = other;
          break;
        }
      }
    }
    top->activateWindow();
  });
}

SheetPresenter::~SheetPresenter() {
  if (dialog_) {
    dialog_->disconnect(this);
    delete dialog_;
  }
}

void SheetPresenter::setFactory(ActiveSheet sheet, Factory factory) {
  factories_[sheet] = std::move(factory);
}

void SheetPresenter::present(ActiveSheet sheet, QWidget* opener) {
  if (active_ == sheet) return;
  // A sheet that replaces another returns the focus to where the first one found it.
  if (!active_) returnTo_ = opener ? opener : window_->focusWidget();
  takeDown(false);
  active_ = sheet;
  const auto factory = factories_.find(sheet);
  if (factory != factories_.end() && factory->second) {
    QDialog* dialog = factory->second(window_);
    if (dialog) {
      // A dialog of the window: kept above it and centred on it by the window manager.
      if (dialog->parentWidget() != window_) dialog->setParent(window_, Qt::Dialog);
      dialog->setWindowModality(Qt::NonModal);
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (dialog_ != dialog) return;
        dialog_ = nullptr;
        blockContent(false);
        const ActiveSheet gone = *active_;
        active_.reset();
        returnFocus();
        emit activeChanged();
        emit closed(gone);
      });
      dialog_ = dialog;
      blockContent(true);
      dialog->show();
    }
  }
  emit activeChanged();
}

void SheetPresenter::dismiss(ActiveSheet sheet) {
  if (active_ != sheet) return;
  takeDown(true);
  emit activeChanged();
}

void SheetPresenter::takeDown(bool last) {
  if (!active_) return;
  const ActiveSheet gone = *active_;
  active_.reset();
  if (QDialog* dialog = dialog_) {
    dialog_ = nullptr;
    dialog->disconnect(this);
    dialog->close(); // false only when a sheet refuses its close event, which none does
    blockContent(false);
  }
  if (last) returnFocus();
  emit closed(gone);
}

void SheetPresenter::returnFocus() {
  QWidget* target = returnTo_;
  returnTo_ = nullptr;
  auto* main = qobject_cast<QMainWindow*>(window_);
  const bool usable = target && target->isVisibleTo(window_) && target->isEnabled() &&
                      target->focusPolicy() != Qt::NoFocus;
  if (!usable) target = main ? main->centralWidget() : nullptr;
  // Set while the window may still be inactive: Qt gives it the focus when it is activated.
  if (target) target->setFocus(Qt::OtherFocusReason);
}

void SheetPresenter::blockContent(bool blocked) {
  auto* main = qobject_cast<QMainWindow*>(window_);
  if (QWidget* content = main ? main->centralWidget() : nullptr) content->setEnabled(!blocked);
}

} // namespace orvane
