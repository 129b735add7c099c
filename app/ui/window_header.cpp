#include "app/ui/window_header.h"

#include "app/controller/engine_controller.h"
#include "app/ui/orvane_mark.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

namespace orvane {

WindowHeader::WindowHeader(EngineController& controller, QWidget* parent)
    : Card(0, themed(Palette::card), parent), controller_(controller) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 14, 20, 14);
  row->setSpacing(14);
  row->addWidget(new OrvaneMark(44, Palette::purple()), 0, Qt::AlignVCenter);

  auto* titleBlock = new QVBoxLayout;
  titleBlock->setSpacing(1);
  titleBlock->addWidget(
      new Text(QStringLiteral("orvane"), 21, QFont::DemiBold, themed(Palette::ink)));
  titleBlock->addWidget(new Text(QStringLiteral("Voices, connected."), 12, QFont::Medium,
                                 themed(Palette::purpleText)));
  row->addLayout(titleBlock);
  row->addStretch(1);

  auto* help =
      new SymbolButton(Symbol::questionmarkCircle, QStringLiteral("Show the introduction"));
  connect(help, &QAbstractButton::clicked, this, &WindowHeader::helpRequested);
  row->addWidget(help);
  auto* settings = new SymbolButton(Symbol::gearshape, QStringLiteral("Settings"));
  connect(settings, &QAbstractButton::clicked, this, &WindowHeader::settingsRequested);
  row->addWidget(settings);

  startStop_ = new Button(QString(), Button::Style::standard);
  startStop_->setMinimumWidth(72);
  row->addWidget(startStop_);
  auto startStop = [this] {
    if (controller_.isRunning())
      controller_.stop();
    else
      controller_.start();
  };
  connect(startStop_, &QAbstractButton::clicked, this, startStop);

  // Return starts the service but never stops it; a held key starts it once, also when that
  // start failed.
  returnKey_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
  enterKey_ = new QShortcut(QKeySequence(Qt::Key_Enter), this);
  for (QShortcut* key : {returnKey_, enterKey_}) {
    key->setContext(Qt::WindowShortcut);
    key->setAutoRepeat(false);
    connect(key, &QShortcut::activated, this, [this] {
      if (!controller_.isRunning()) controller_.start();
    });
  }
  connect(&controller_, &EngineController::isRunningChanged, this, &WindowHeader::showRunning);
  showRunning();
}

void WindowHeader::showRunning() {
  const bool running = controller_.isRunning();
  startStop_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
  returnKey_->setEnabled(!running);
  enterKey_->setEnabled(!running);
}

} // namespace orvane
