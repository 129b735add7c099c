#include "app/ui/window_header.h"

#include "app/controller/engine_controller.h"
#include "app/ui/orvane_mark.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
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
  // A click leaves the focus where it was: a Space meant for something else, or a Return
  // under a theme where Return presses the focused button, must not stop the meeting. Tab
  // still reaches it, with its ring, and Space then presses it.
  startStop_->setFocusPolicy(Qt::TabFocus);
  startStop_->installEventFilter(this);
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

bool WindowHeader::eventFilter(QObject* watched, QEvent* event) {
  // Return and Enter never press Start/Stop itself, whatever the platform theme says; while
  // stopped they reach it as the window's shortcut, which only starts.
  if (watched == startStop_ &&
      (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return Card::eventFilter(watched, event);
}

void WindowHeader::showRunning() {
  const bool running = controller_.isRunning();
  startStop_->setText(running ? tr("Stop") : tr("Start"));
  returnKey_->setEnabled(!running);
  enterKey_->setEnabled(!running);
}

} // namespace orvane
