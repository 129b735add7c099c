// A small indeterminate progress spinner; it turns only while it is visible.
#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace orvane {

class Spinner : public QWidget {
  Q_OBJECT
public:
  explicit Spinner(int diameter = 16, QWidget* parent = nullptr);

protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

private:
  QBasicTimer timer_;
  int angle_ = 0;
};

} // namespace orvane
