// The title row of a sheet: its title, bold, and "Done" on the right as the default button
// (Return), with the divider under it.
#pragma once

#include <QWidget>

class QPushButton;

namespace orvane {

class SheetHeader : public QWidget {
  Q_OBJECT
public:
  explicit SheetHeader(const QString& title, QWidget* parent = nullptr);
  QPushButton* doneButton() const { return done_; }

signals:
  void done();

private:
  QPushButton* done_;
};

} // namespace orvane
