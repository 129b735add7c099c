/*
 * Builds the connect hint card and keeps it in step with the engine controller and the address
 * watch. follow decides visibility from the running state and the session name, and starts or
 * stops the address watch only when that decision changes. showTexts refills the name and the
 * address line from the current values. Port and address changes only refresh the texts, while
 * running and name changes go through follow.
 */
#include "app/ui/connect_hint.h"

#include "app/controller/engine_controller.h"
#include "app/controller/local_address_watch.h"
#include "app/ui/widgets/text.h"

#include <QVBoxLayout>

namespace orvane {

ConnectHint::ConnectHint(EngineController& controller, LocalAddressWatch& address, QWidget* parent)
    : Card(Metrics::hintRadius, themed(Palette::accentSoft), parent), controller_(controller),
      address_(address) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, Metrics::hintPadding, 0, Metrics::hintPadding);
  column->setSpacing(Metrics::lineSpacing);
  column->addWidget(new Text(tr("On your phone, tap"), Type::label, themed(Palette::secondaryInk)),
                    0, Qt::AlignHCenter);
  name_ = new Text(QString(), Type::hero, themed(Palette::purpleText));
  name_->setSelectable(true);
  column->addWidget(name_, 0, Qt::AlignHCenter);
  addressLine_ = new Text(QString(), Type::label, themed(Palette::secondaryInk));
  addressLine_->setSelectable(true);
  addressLine_->setContentsMargins(0, Metrics::addressGap, 0, 0);
  column->addWidget(addressLine_, 0, Qt::AlignHCenter);

  connect(&controller_, &EngineController::isRunningChanged, this, &ConnectHint::follow);
  connect(&controller_, &EngineController::sessionNameChanged, this, &ConnectHint::follow);
  connect(&controller_, &EngineController::portChanged, this, &ConnectHint::showTexts);
  connect(&address_, &LocalAddressWatch::addressChanged, this, &ConnectHint::showTexts);
  // Starts hidden with shown_ false, so the first follow starts the watch only if the hint is
  // actually to be shown.
  setVisible(false);
  follow();
}

void ConnectHint::follow() {
  const bool shown = controller_.isRunning() && !controller_.sessionName().isEmpty();
  // Comparing with shown_ keeps start and stop from being called twice in a row.
  if (shown != shown_) {
    shown_ = shown;
    setVisible(shown);
    if (shown)
      address_.start();
    else
      address_.stop();
  }
  showTexts();
}

void ConnectHint::showTexts() {
  name_->setText(controller_.sessionName());
  const auto& address = address_.address();
  // The address line is hidden while the watch has no address; its previous text stays but is not
  // shown.
  addressLine_->setVisible(address.has_value());
  if (address) {
    addressLine_->setText(tr("can't find it? Connect by address: %1 · port %2")
                              .arg(*address)
                              .arg(controller_.port()));
  }
}

} // namespace orvane
