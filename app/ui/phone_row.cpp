/*
 * Builds one phone's card and keeps it in step with its peer: setPeer copies the polled Peer into
 * peer_ and, by waiting() and present(), shows the approval buttons, the live controls, or, when
 * neither holds, a one-line state text. Every control handler reads peer_ when it fires, so after
 * setPeer the buttons, switches and slider act on the newest id and state. The person's name is
 * kept apart from the peer. It is stored in PersonTags under the phone's fingerprint, written on
 * each keystroke, and shown back only while the field is not focused.
 */
#include "app/ui/phone_row.h"

#include "app/base/person_tags.h"
#include "app/controller/engine_controller.h"
#include "app/ui/widgets/badge.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/dot.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/level_bar.h"
#include "app/ui/widgets/plain_text_field.h"
#include "app/ui/widgets/switch.h"
#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cmath>

namespace orvane {

namespace {

// The slider runs from 0 to 200, so each position is a hundredth of gain and the gain spans 0 to
// 2.
constexpr int kGainSteps = 100; // slider positions per unit of gain

ThemeColour stateColour(const Peer& peer) {
  // A phone that stopped answering, or has not answered since it was let in, is not shown as
  // waiting or connected: it may already be gone.
  if (peer.silent || (peer.state == Peer::State::active && !peer.answered))
    return themed(Palette::secondaryInk, 0.3);
  // Otherwise the colour follows the state: yellow while waiting, coral when refused, orange when
  // muted and green when live; handshaking, closed and any other state stay faded grey.
  switch (peer.state) {
  case Peer::State::awaitingApproval:
    return themed(Palette::yellow);
  case Peer::State::rejected:
    return themed(Palette::coral);
  case Peer::State::active:
    return peer.muted ? themed(Palette::orange) : themed(Palette::green);
  default:
    return themed(Palette::secondaryInk, 0.3);
  }
}

QString stateWord(const Peer& peer) {
  // A silent phone that is live or waiting is reported as probably gone, ahead of any other
  // wording.
  if (peer.silent &&
      (peer.state == Peer::State::active || peer.state == Peer::State::awaitingApproval))
    return PhoneRow::tr("Not answering — it has probably left.");
  if (peer.state == Peer::State::active) return PhoneRow::tr("Connecting…");
  // This text is visible only when the row is neither waiting nor present.
  switch (peer.state) {
  case Peer::State::handshaking:
    return PhoneRow::tr("Connecting…");
  case Peer::State::rejected:
    return PhoneRow::tr("Refused");
  case Peer::State::closed:
    return PhoneRow::tr("Disconnected");
  default:
    return PhoneRow::tr("Idle");
  }
}

// A figure in whole units for display; NaN shows as 0 and a huge value is held in range.
QString whole(double value) {
  // Example: NaN gives "0" and 12.6 gives "13"; the clamp keeps a huge value from printing as a
  // long run of digits.
  if (std::isnan(value)) value = 0;
  value = std::clamp(value, -1e15, 1e15);
  return QString::number(value, 'f', 0);
}

} // namespace

PhoneRow::PhoneRow(EngineController& controller, PersonTags& tags, const Peer& peer,
                   QWidget* parent)
    : Card(Metrics::cardRadius, themed(Palette::card), parent), controller_(controller),
      tags_(tags), peer_(peer) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(Metrics::around(Metrics::cardPadding));
  column->setSpacing(Metrics::phoneRowSpacing);

  auto* top = new QHBoxLayout;
  top->setSpacing(Metrics::itemSpacing);
  dot_ = new Dot(Metrics::stateDot, stateColour(peer_));
  top->addWidget(dot_);
  // A long device name is cut, so the row never runs past the window's right edge.
  name_ = new ElidedLabel(QString(), Type::title, themed(Palette::ink));
  name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  top->addWidget(name_);
  nameField_ = new PlainTextField(Type::label, themed(Palette::secondaryInk));
  nameField_->setPlaceholderText(tr("who's this?"));
  nameField_->setMaximumWidth(Metrics::nameFieldWidth);
  // Never narrower than its placeholder plus the field's own margins and cursor.
  nameField_->setMinimumWidth(
      nameField_->fontMetrics().horizontalAdvance(nameField_->placeholderText()) +
      Metrics::nameFieldInset);
  nameField_->setAccessibleName(tr("Person's name"));
  top->addWidget(nameField_);
  // Both badges are shown or hidden by setPeer, from micOnly and sameRoom.
  micOnly_ = new Badge(tr("microphone only"), themed(Palette::purpleText));
  top->addWidget(micOnly_);
  sameRoomBadge_ = new Badge(tr("same room"), themed(Palette::coralText));
  top->addWidget(sameRoomBadge_);
  top->addStretch(1);
  battery_ = new QWidget;
  auto* batteryRow = new QHBoxLayout(battery_);
  batteryRow->setContentsMargins(0, 0, 0, 0);
  batteryRow->setSpacing(Metrics::tightSpacing);
  batteryRow->addWidget(
      new SymbolView(Symbol::battery100, Metrics::smallIcon, themed(Palette::secondaryInk)));
  batteryText_ = new Text(QString(), Type::footnote, themed(Palette::secondaryInk));
  batteryRow->addWidget(batteryText_);
  top->addWidget(battery_);
  column->addLayout(top);

  // All three state parts are built now; setPeer decides which of them is visible.
  stateText_ = new Text(QString(), Type::body, themed(Palette::secondaryInk));
  column->addWidget(stateText_);
  approval_ = buildApproval();
  column->addWidget(approval_);
  active_ = buildActive();
  column->addWidget(active_);

  // The field shows the stored name, but never while the user types in it: the store trims,
  // and writing that back mid-word would eat the space between two names.
  connect(nameField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { tags_.setName(text, peer_.fingerprint); });
  // When editing ends, showTag replaces the typed text with the stored, trimmed form.
  connect(nameField_, &QLineEdit::editingFinished, this, &PhoneRow::showTag);
  connect(&tags_, &PersonTags::tagsChanged, this, [this] {
    if (!nameField_->hasFocus()) showTag();
  });

  // setPeer fills every field from the first peer; showTag then loads the stored name.
  setPeer(peer);
  showTag();
}

QWidget* PhoneRow::buildApproval() {
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(Metrics::approvalSpacing);
  row->addWidget(new Text(tr("Wants to join."), Type::body, themed(Palette::ink)));
  allow_ = new Button(tr("Allow"), Button::Style::prominent);
  deny_ = new Button(tr("Deny"), Button::Style::standard);
  row->addWidget(allow_);
  row->addWidget(deny_);
  row->addStretch(1);
  // Both handlers pass peer_ as it is at click time, not the peer the row was made with.
  connect(allow_, &QAbstractButton::clicked, this, [this] { controller_.approvePeer(peer_); });
  connect(deny_, &QAbstractButton::clicked, this, [this] { controller_.rejectPeer(peer_); });
  return box;
}

QWidget* PhoneRow::buildActive() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(Metrics::phoneRowSpacing);
  level_ = new LevelBar(themed(Palette::purple));
  column->addWidget(level_);

  auto* controls = new QHBoxLayout;
  controls->setSpacing(Metrics::controlSpacing);
  mute_ = new Switch(tr("Mute"), Type::label.size);
  controls->addWidget(mute_);
  gain_ = new QSlider(Qt::Horizontal);
  gain_->setRange(0, 2 * kGainSteps);
  gain_->setMaximumWidth(Metrics::gainWidth);
  gain_->setAccessibleName(tr("Gain"));
  controls->addWidget(gain_, 1);
  controls->addStretch(1);
  stats_ = new Text(QString(), Type::footnote, themed(Palette::secondaryInk));
  controls->addWidget(stats_);
  column->addLayout(controls);

  sameRoom_ = new Switch(tr("In the same room as the others"), Type::label.size);
  column->addWidget(sameRoom_);
  auto* footnote =
      new Text(tr("Turn this on for every phone sitting together. They stop hearing each other, "
                  "which is what prevents feedback on loudspeaker."),
               Type::footnote, themed(Palette::secondaryInk));
  footnote->setWordWrap(true);
  column->addWidget(footnote);

  connect(mute_, &QAbstractButton::toggled, this,
          [this](bool on) { controller_.setPeerMuted(peer_.id, on); });
  connect(gain_, &QSlider::valueChanged, this, [this](int position) {
    // A position is turned back into gain by dividing by 100: position 150 sends 1.5.
    controller_.setPeerGain(peer_.id, float(double(position) / kGainSteps));
  });
  connect(sameRoom_, &QAbstractButton::toggled, this,
          [this](bool on) { controller_.setPeerSameRoom(peer_.id, on); });
  return box;
}

void PhoneRow::setPeer(const Peer& peer) {
  peer_ = peer;
  dot_->setColour(stateColour(peer));
  name_->setText(peer.name);
  // The whole name, where the row had to cut it; as written, never read as markup.
  name_->setToolTip(Qt::convertFromPlainText(peer.name));
  micOnly_->setVisible(peer.micOnly);
  sameRoomBadge_->setVisible(peer.sameRoom);
  const auto battery = peer.batteryText();
  battery_->setVisible(battery.has_value());
  if (battery) batteryText_->setText(*battery);

  const bool awaiting = peer.waiting();
  const bool active = peer.present();
  approval_->setVisible(awaiting);
  active_->setVisible(active);
  stateText_->setVisible(!awaiting && !active);
  stateText_->setText(stateWord(peer));
  // A row that is not present keeps its level, switches and slider as last set; they are hidden
  // and are not refreshed until the row is present again.
  if (!active) return;

  // The level bar greys out while the phone is muted.
  level_->setLevel(peer.peak);
  level_->setTint(peer.muted ? themed(Palette::secondaryInk, 0.2) : themed(Palette::purple));
  mute_->setCheckedQuietly(peer.muted);
  sameRoom_->setCheckedQuietly(peer.sameRoom);
  // A polled gain is shown, never sent back, and never moves a slider the user holds.
  if (!gain_->isSliderDown()) {
    const QSignalBlocker block(gain_);
    // Example: a polled gain of 1.234 puts the slider at 123.
    gain_->setValue(sliderPosition(peer.gain));
  }
  stats_->setText(statsText(peer));
}

void PhoneRow::showTag() {
  // The name is looked up by a key made from the fingerprint, so a phone back under a new id still
  // shows the same name.
  const QString stored = tags_.tags().value(PersonTags::tagKey(peer_.fingerprint));
  // Setting the text only when it differs leaves the cursor alone when the text already matches.
  if (nameField_->text() != stored) nameField_->setText(stored);
}

QString PhoneRow::statsText(const Peer& peer) {
  QStringList parts;
  // A round trip of 0 or less counts as not measured and is left out. Round trip 12.6, buffer 40
  // and nothing lost reads "13 ms round trip · 40 ms buffer".
  if (peer.rttMs > 0) parts << tr("%1 ms round trip").arg(whole(peer.rttMs));
  parts << tr("%1 ms buffer").arg(whole(peer.bufferedMs));
  if (peer.lost != 0) parts << tr("%1 lost").arg(peer.lost);
  return parts.join(tr(" · "));
}

int PhoneRow::sliderPosition(double gain) {
  if (std::isnan(gain)) return 0;
  // The gain is clamped, then rounded: 3.0 gives 200, -1 gives 0 and 1.234 gives 123.
  return int(std::lround(std::clamp(gain, 0.0, 2.0) * kGainSteps));
}

} // namespace orvane
