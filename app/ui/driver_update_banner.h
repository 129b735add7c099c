// Shown under the status card while the installed plug-in is older than the one carried.
#pragma once

#include "app/ui/widgets/card.h"

namespace orvane {

class Button;
class DriverInstaller;

class DriverUpdateBanner : public Card {
  Q_OBJECT
public:
  explicit DriverUpdateBanner(DriverInstaller& driver, QWidget* parent = nullptr);

signals:
  void installRequested();

private:
  void showStatus();

  DriverInstaller& driver_;
};

} // namespace orvane
