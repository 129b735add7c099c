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
  row->setContentsMargins(Metrics::windowMargin, Metrics::headerPadding, Metrics::windowMargin,
                          Metrics::headerPadding);
  row->setSpacing(Metrics::headerSpacing);
  row->addWidget(new OrvaneMark(Metrics::headerMark, Palette::purple()), 0, Qt::AlignVCenter);

  auto* titleBlock = new QVBoxLayout;
  titleBlock->setSpacing(Metrics::taglineGap);
  titleBlock->addWidget(new Text(tr("orvane"), Type::wordmark, themed(Palette::ink)));
  titleBlock->addWidget(
      new Text(tr("Voices, connected."), Type::label, themed(Palette::purpleText)));
  row->addLayout(titleBlock);
  row->addStretch(1);

  help_ = new SymbolButton(Symbol::questionmarkCircle, tr("Show the introduction"));
  connect(help_, &QAbstractButton::clicked, this, &WindowHeader::helpRequested);
  row->addWidget(help_);
  settings_ = new SymbolButton(Symbol::gearshape, tr("Settings"));
  connect(settings_, &QAbstractButton::clicked, this, &WindowHeader::settingsRequested);
  row->addWidget(settings_);

  startStop_ = new Button(QString(), Button::Style::standard);
  startStop_->setMinimumWidth(Metrics::startStopWidth);
  // A click leaves the focus where it was: a Space meant for something else must not stop the
  // meeting. Tab still reaches it, with its ring, and Space then presses it; Return never
  // presses a button of the window (KeyPressGate).
  startStop_->setFocusPolicy(Qt::TabFocus);
  row->addWidget(startStop_);
  auto startStop = [this] {
    if (controller_.isRunning())
      controller_.stop();
    else
      controller_.start();
  };
  connect(startStop_, &QAbstractButton::clicked, this, startStop);

  // Return starts the service but never stops it. A held key starts it once, also when that
  // start failed: the application's KeyPressGate lets one press through per physical press.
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
  startStop_->setText(running ? tr("Stop") : tr("Start"));
  returnKey_->setEnabled(!running);
  enterKey_->setEnabled(!running);
}

} // namespace orvane
