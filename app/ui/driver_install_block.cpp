/*
 * Builds the installer block as four alternative parts stacked in one column: the install button,
 * a note that this build cannot install a driver, a spinner row, and a failure message with a
 * retry button. showStatus makes visible the part that matches the installer's status kind. It
 * runs on every statusChanged and once at the end of construction. Both buttons only emit
 * installRequested, so the install itself is left to whoever listens.
 */
#include "app/ui/driver_install_block.h"

#include "app/system/driver_installer.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvane {

DriverInstallBlock::DriverInstallBlock(DriverInstaller& driver, QWidget* parent)
    : QWidget(parent), driver_(driver) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  install_ = new Button(tr("Install audio driver"), Button::Style::prominent);
  connect(install_, &QAbstractButton::clicked, this, &DriverInstallBlock::installRequested);
  column->addWidget(install_, 0, Qt::AlignLeft);

  unavailable_ =
      new Text(tr("This build carries no driver. Run make run from the repository instead."),
               monospacedFont(Type::label), themed(Palette::secondaryInk));
  unavailable_->setWordWrap(true);
  column->addWidget(unavailable_);

  // A plain container, so one setVisible hides or shows the spinner and its wording together.
  installing_ = new QWidget;
  auto* installingRow = new QHBoxLayout(installing_);
  installingRow->setContentsMargins(0, 0, 0, 0);
  installingRow->setSpacing(Metrics::itemSpacing);
  installingRow->addWidget(new Spinner(Metrics::smallIcon));
  installingRow->addWidget(new Text(tr("Installing — audio restarts for a moment…"), Type::body,
                                    themed(Palette::secondaryInk)));
  installingRow->addStretch(1);
  column->addWidget(installing_);

  failed_ = new QWidget;
  auto* failedColumn = new QVBoxLayout(failed_);
  failedColumn->setContentsMargins(0, 0, 0, 0);
  failedColumn->setSpacing(Metrics::lineSpacing);
  failure_ = new Text(QString(), Type::label, themed(Palette::coralText));
  failure_->setWordWrap(true);
  failedColumn->addWidget(failure_);
  auto* retry = new Button(tr("Try again"), Button::Style::standard);
  connect(retry, &QAbstractButton::clicked, this, &DriverInstallBlock::installRequested);
  failedColumn->addWidget(retry, 0, Qt::AlignLeft);
  column->addWidget(failed_);

  connect(&driver_, &DriverInstaller::statusChanged, this, &DriverInstallBlock::showStatus);
  showStatus();
}

void DriverInstallBlock::showStatus() {
  using Kind = DriverInstaller::Status::Kind;
  const auto& status = driver_.status();
  // The same button is offered when the driver is missing, outdated or current, so a current
  // driver can be installed again.
  install_->setVisible(status.kind == Kind::notInstalled || status.kind == Kind::outdated ||
                       status.kind == Kind::current);
  unavailable_->setVisible(status.kind == Kind::unavailable);
  installing_->setVisible(status.kind == Kind::installing);
  failed_->setVisible(status.kind == Kind::failed);
  // Written on every status change, even while hidden, so the message is already current whenever
  // the failure part appears.
  failure_->setText(tr("Install failed: %1").arg(status.message));
}

} // namespace orvane
