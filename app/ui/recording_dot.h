// The pulsing red dot of the notes banner: a dot with a halo that grows from 1x to 2.4x while
// it fades out, every 1.2 s, from the moment the dot is first shown. Main thread.
#pragma once

#include <QWidget>

class QVariantAnimation;

namespace orvane {

class RecordingDot : public QWidget {
  Q_OBJECT
public:
  explicit RecordingDot(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(20, 20); }
  bool pulse() const { return pulse_; }

protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent*) override;

private:
  void startPulse();

  bool pulse_ = false;
  QVariantAnimation* animation_;
};

} // namespace orvane
