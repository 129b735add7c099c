/*
 * Builds an orange-tinted card row with an icon, a wrapping message and an Update button. The row
 * is visible only while the installer reports an outdated driver. The button only emits
 * installRequested, and showStatus rechecks visibility on each statusChanged and once at
 * construction.
 */
#include "app/ui/driver_update_banner.h"

#include "app/system/driver_installer.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>

namespace orvane {

DriverUpdateBanner::DriverUpdateBanner(DriverInstaller& driver, QWidget* parent)
    : Card(Metrics::bannerRadius, themed(Palette::orange, 0.1), parent), driver_(driver) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(Metrics::around(Metrics::bannerPadding));
  row->setSpacing(Metrics::iconSpacing);
  row->addWidget(new SymbolView(Symbol::arrowTriangle2Circlepath, Metrics::bannerIcon,
                                themed(Palette::orange)));
  auto* text = new Text(tr("This version of Orvane includes an updated audio driver."), Type::body,
                        themed(Palette::secondaryInk));
  text->setWordWrap(true);
  // Stretch 1 gives the message the spare width to wrap in, and leaves the button at its natural
  // size.
  row->addWidget(text, 1);
  auto* update = new Button(tr("Update driver"), Button::Style::standard);
  connect(update, &QAbstractButton::clicked, this, &DriverUpdateBanner::installRequested);
  row->addWidget(update);
  connect(&driver_, &DriverInstaller::statusChanged, this, &DriverUpdateBanner::showStatus);
  showStatus();
}

void DriverUpdateBanner::showStatus() {
  setVisible(driver_.status().kind == DriverInstaller::Status::Kind::outdated);
}

} // namespace orvane
