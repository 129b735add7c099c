#include "app/ui/sheet_presenter.h"

#include <QDialog>
#include <QMainWindow>

namespace orvane {

SheetPresenter::SheetPresenter(QWidget* window) : QObject(window), window_(window) {}

SheetPresenter::~SheetPresenter() {
  if (dialog_) {
    dialog_->disconnect(this);
    delete dialog_;
  }
}

void SheetPresenter::setFactory(ActiveSheet sheet, Factory factory) {
  factories_[sheet] = std::move(factory);
}

void SheetPresenter::present(ActiveSheet sheet) {
  if (active_ == sheet) return;
  takeDown();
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
  takeDown();
  emit activeChanged();
}

void SheetPresenter::takeDown() {
  if (!active_) return;
  const ActiveSheet gone = *active_;
  active_.reset();
  if (QDialog* dialog = dialog_) {
    dialog_ = nullptr;
    dialog->disconnect(this);
    dialog->close(); // false only when a sheet refuses its close event, which none does
    blockContent(false);
  }
  emit closed(gone);
}

void SheetPresenter::blockContent(bool blocked) {
  auto* main = qobject_cast<QMainWindow*>(window_);
  if (QWidget* content = main ? main->centralWidget() : nullptr) content->setEnabled(!blocked);
}

} // namespace orvane
