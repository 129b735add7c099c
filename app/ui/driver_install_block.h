// The plug-in installer inside the status card: the install button, the spinner while it
// runs, the failure with "Try again", or why nothing can be installed.
#pragma once

#include <QWidget>

namespace orvane {

class Button;
class DriverInstaller;
class Text;

class DriverInstallBlock : public QWidget {
  Q_OBJECT
public:
  explicit DriverInstallBlock(DriverInstaller& driver, QWidget* parent = nullptr);
  Button* installButton() const { return install_; }
  Text* failure() const { return failure_; }

signals:
  // Install or update asked for; the window runs it.
  void installRequested();

private:
  void showStatus();

  DriverInstaller& driver_;
  Button* install_;
  Text* unavailable_;
  QWidget* installing_;
  QWidget* failed_;
  Text* failure_;
};

} // namespace orvane
