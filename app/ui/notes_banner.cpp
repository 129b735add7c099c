/*
 * Shows the notes state in a card. The top row is rebuilt for one of four states derived from the
 * phase (capturing, paused, off, none), and a speech-model notice sits beneath it. refresh runs on
 * phase, recorded-seconds and segment-start changes. It rebuilds the row only when the state
 * changes, then updates the notice and both clocks. While capturing, a single-shot timer redraws
 * the clock at each whole second of the current stretch. The buttons only call setTaking with true
 * or false, or ask for the model download.
 */
#include "app/ui/notes_banner.h"

#include "app/notes/meeting_notes.h"
#include "app/ui/display_text.h"
#include "app/ui/recording_dot.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/dot.h"
#include "app/ui/widgets/text.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

namespace orvane {

namespace {

using Kind = MeetingNotes::Phase::Kind;

// The clock's width as if every digit were the face's widest, so the row does not shift while
// it counts: Qt 6.4 cannot ask a face for its tabular figures.
void showSteadily(Text* label, const QString& text) {
  // Example: for "12:05" with 8-pixel digits and a 4-pixel colon, the minimum width is 4 × 8 + 4 =
  // 36, whatever the digits are.
  const QFontMetrics metrics(label->font());
  int widest = 0;
  for (char digit = '0'; digit <= '9'; ++digit)
    widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
  int width = 0;
  for (const QChar c : text) width += c.isDigit() ? widest : metrics.horizontalAdvance(c);
  label->setMinimumWidth(width);
  label->setText(text);
}

// The banner's buttons are the small control size.
Button* smallButton(const QString& text) {
  auto* button = new Button(text, Button::Style::standard);
  button->setFont(brandFont(Type::footnote));
  return button;
}

} // namespace

NotesBanner::NotesBanner(MeetingNotes& notes, std::function<void(bool)> setTaking, Clock now,
                         QWidget* parent)
    : QWidget(parent), notes_(notes), setTaking_(std::move(setTaking)), now_(std::move(now)) {
  // An empty clock falls back to the current local time, so now_ is always callable afterwards.
  if (!now_) now_ = [] { return QDateTime::currentDateTime(); };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  card_ = new Card(Metrics::bannerRadius, themed(Palette::card));
  outer->addWidget(card_);
  auto* rows = new QVBoxLayout(card_);
  rows->setContentsMargins(Metrics::around(Metrics::compactPadding));
  rows->setSpacing(Metrics::itemSpacing);
  row_ = new QHBoxLayout;
  row_->setSpacing(Metrics::itemSpacing);
  rows->addLayout(row_);

  // Said the moment notes go on, not after the meeting, when its notes can no longer be had.
  modelNotice_ = new QWidget;
  modelNotice_->setObjectName(QStringLiteral("modelNotice"));
  auto* notice = new QHBoxLayout(modelNotice_);
  notice->setContentsMargins(0, 0, 0, 0);
  notice->setSpacing(Metrics::itemSpacing);
  modelText_ = new Text(QString(), Type::footnote, themed(Palette::ink));
  modelText_->setWordWrap(true);
  notice->addWidget(modelText_, 1);
  auto* download = smallButton(tr("Download the speech model"));
  connect(download, &QPushButton::clicked, this, [this] { notes_.downloadWhisperModel(); });
  notice->addWidget(download);
  modelDownload_ = download;
  rows->addWidget(modelNotice_);

  // Single-shot: each redrawClock schedules the next tick itself, timed to the next second
  // boundary.
  clockTimer_.setSingleShot(true);
  connect(&clockTimer_, &QTimer::timeout, this, &NotesBanner::redrawClock);
  for (auto changed : {&MeetingNotes::phaseChanged, &MeetingNotes::recordedSecondsChanged,
                       &MeetingNotes::segmentStartedChanged})
    connect(&notes_, changed, this, &NotesBanner::refresh);
  for (auto changed :
       {&MeetingNotes::whisperModelReadyChanged, &MeetingNotes::modelDownloadProgressChanged,
        &MeetingNotes::languageChanged, &MeetingNotes::forceWhisperChanged})
    connect(&notes_, changed, this, &NotesBanner::showModelNotice);
  refresh();
}

// Capturing maps to its own row. Standby reads paused once anything is recorded and off at zero
// seconds. Every other phase gives none, which hides the banner.
NotesBanner::Row NotesBanner::rowFor() const {
  switch (notes_.phase().kind) {
  case Kind::capturing:
    return Row::capturing;
  case Kind::standby:
    return notes_.recordedSeconds() > 0 ? Row::paused : Row::off;
  default:
    return Row::none;
  }
}

void NotesBanner::refresh() {
  const Row row = rowFor();
  // Rebuilding only on a state change keeps the buttons from being recreated on every seconds
  // update.
  if (row != shown_) build(row);
  showModelNotice();
  // elapsed_ exists only in the paused row; build sets its text once, so it is kept current here.
  if (elapsed_) showSteadily(elapsed_, formatElapsed(notes_.recordedSeconds()));
  redrawClock();
}

void NotesBanner::build(Row row) {
  // The pointers are cleared and the timer stopped before the old row's widgets are deleted below,
  // so no redraw reaches a deleted label.
  shown_ = row;
  clock_ = nullptr;
  elapsed_ = nullptr;
  clockTimer_.stop();
  // Hidden while refilled, so the new row shows at once with the card.
  card_->hide();
  // takeAt empties stretches as well as widgets; for a stretch, widget() is null and the delete
  // does nothing.
  while (QLayoutItem* item = row_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // With none the whole banner hides, and the card stays hidden until a later build shows it.
  setVisible(row != Row::none);
  switch (row) {
  case Row::none:
    return;
  case Row::capturing:
    buildCapturingRow();
    break;
  case Row::paused:
    buildIdleRow(true);
    break;
  case Row::off:
    buildIdleRow(false);
    break;
  }
  // The coral tint marks capturing; the paused and off rows use the plain card fill.
  card_->setFill(row == Row::capturing ? themed(Palette::coral, 0.12) : themed(Palette::card));
  card_->show();
}

void NotesBanner::buildCapturingRow() {
  row_->addWidget(new RecordingDot);
  row_->addWidget(new Text(tr("Taking notes"), Type::labelStrong, themed(Palette::ink)));
  clock_ = new Text(formatElapsed(notes_.recordedSeconds()), Type::labelStrong,
                    themed(Palette::coralText));
  clock_->setObjectName(QStringLiteral("notesClock"));
  row_->addWidget(clock_);
  auto* pause = smallButton(tr("Pause"));
  connect(pause, &QPushButton::clicked, this, [this] { setTaking_(false); });
  row_->addWidget(pause);
  row_->addStretch(1);
  row_->addWidget(new Text(tr("Stop ends the meeting and writes the notes"), Type::footnote,
                           themed(Palette::secondaryInk)));
}

void NotesBanner::buildIdleRow(bool paused) {
  auto* ring = new Dot(Metrics::flowDot, themed(Palette::secondaryInk, 0.5));
  ring->setStroke(Metrics::ringStroke);
  row_->addWidget(ring);
  QPushButton* start;
  if (paused) {
    row_->addWidget(new Text(tr("Notes paused"), Type::labelStrong, themed(Palette::ink)));
    elapsed_ = new Text(formatElapsed(notes_.recordedSeconds()), Type::labelStrong,
                        themed(Palette::secondaryInk));
    elapsed_->setObjectName(QStringLiteral("notesElapsed"));
    row_->addWidget(elapsed_);
    start = smallButton(tr("Resume"));
  } else {
    row_->addWidget(
        new Text(tr("Notes are off for this meeting"), Type::labelStrong, themed(Palette::ink)));
    start = smallButton(tr("Start taking notes"));
  }
  connect(start, &QPushButton::clicked, this, [this] { setTaking_(true); });
  row_->addWidget(start);
  row_->addStretch(1);
  row_->addWidget(new Text(tr("Nothing is recorded while notes are off"), Type::footnote,
                           themed(Palette::secondaryInk)));
}

void NotesBanner::showModelNotice() {
  // The notice applies only to the capturing and paused rows, and only when notes use whisper and
  // its model is not ready.
  const bool on = shown_ == Row::capturing || shown_ == Row::paused;
  const bool missing = on && notes_.usesWhisper() && !notes_.whisperModelReady();
  modelNotice_->setVisible(missing);
  if (!missing) return;
  const std::optional<double> progress = notes_.modelDownloadProgress();
  // While a download runs its button is hidden. The fraction is clamped and then truncated, e.g.
  // 0.426 reads "42%".
  modelDownload_->setVisible(!progress);
  modelText_->setText(
      progress ? tr("Downloading the speech model… %1%")
                     .arg(static_cast<int>(std::clamp(*progress, 0.0, 1.0) * 100))
               : tr("The speech model isn't downloaded, so these notes can't be written. "
                    "Download it now (~470 MB, one time) and they will be."));
}

// The clock runs on whole seconds counted from the start of the stretch, like the notes time.
void NotesBanner::redrawClock() {
  const std::optional<QDateTime> started = notes_.segmentStarted();
  if (!clock_) return;
  // With no stretch started the clock hides and stops ticking; a later segmentStartedChanged
  // refreshes and restarts it.
  clock_->setVisible(started.has_value());
  if (!started) {
    clockTimer_.stop();
    return;
  }
  // The clock adds the time since the stretch began to the recorded total. For example, 60 s
  // recorded and 2300 ms elapsed give 62.3, shown as "01:02".
  const qint64 sinceStart = started->msecsTo(now_());
  showSteadily(clock_, formatElapsed(notes_.recordedSeconds() + sinceStart / 1000.0));
  // The delay runs to the next whole second. At 2300 ms it is 700 ms, and on a boundary it is 1000
  // ms. For -250 ms (a start after now), the non-negative remainder 750 gives 250 ms.
  clockTimer_.start(static_cast<int>(1000 - ((sinceStart % 1000) + 1000) % 1000));
}

} // namespace orvane
