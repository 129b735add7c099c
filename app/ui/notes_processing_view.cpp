#include "app/ui/notes_processing_view.h"

#include "app/notes/meeting_notes.h"
#include "app/system/file_manager.h"
#include "app/ui/display_text.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/level_bar.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

using Kind = MeetingNotes::Phase::Kind;

bool writing(Kind kind) { return kind == Kind::transcribing || kind == Kind::summarizing; }

} // namespace

NotesProcessingView::NotesProcessingView(MeetingNotes& notes, QWidget* parent)
    : QDialog(parent), notes_(notes) {
  setWindowTitle(tr("Meeting notes"));
  setWindowModality(Qt::WindowModal);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  content_ = new Card(0, themed(Palette::windowBackground));
  content_->setFixedWidth(Metrics::notesSheetWidth);
  outer->addWidget(content_);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(Metrics::around(Metrics::notesSheetPadding));
  column_->setSpacing(Metrics::notesSheetSpacing);
  // No alignment for the whole column: it would shrink the column to its widest item and
  // wrap the captions narrower still. Each item is centred on its own.
  connect(&notes_, &MeetingNotes::phaseChanged, this, &NotesProcessingView::showPhase);
  showPhase();
}

QString NotesProcessingView::progressText(const QString& label, double fraction) {
  // One pass over both: a phone named "%2" must not take the figure's place.
  return tr("Transcribing %1… %2%").arg(label, QString::number(roundedPercent(fraction)));
}

void NotesProcessingView::showPhase() {
  const MeetingNotes::Phase phase = notes_.phase();
  // Progress moves the bar in place; any other change (a later failure replacing an earlier
  // one, for instance) is a new page.
  if (!shown_ || phase.kind != shown_->kind ||
      (phase.kind != Kind::transcribing && phase != *shown_))
    build();
  if (phase.kind == Kind::transcribing) {
    const double fraction = std::isnan(phase.fraction) ? 0 : std::clamp(phase.fraction, 0.0, 1.0);
    bar_->setLevel(static_cast<float>(fraction));
    // The running pipeline's flag: the next run starts with a fresh one and shows its progress.
    const bool cancelling = notes_.cancelFlag()->value();
    progress_->setText(cancelling ? tr("Cancelling…")
                                  : progressText(phase.speaker, phase.fraction));
    cancel_->setEnabled(!cancelling);
  }
}

void NotesProcessingView::addTitle(const QString& text) {
  // Across the sheet and wrapped, like the captions: a long title is otherwise cut at its edges.
  auto* title = new Text(text, Type::sheetTitle, themed(Palette::ink));
  title->setAlignment(Qt::AlignHCenter);
  title->setWordWrap(true);
  column_->addWidget(title);
}

void NotesProcessingView::build() {
  const MeetingNotes::Phase phase = notes_.phase();
  shown_ = phase;
  bar_ = nullptr;
  progress_ = nullptr;
  cancel_ = nullptr;
  // Hidden while refilled, so the new content shows at once with it.
  content_->hide();
  while (QLayoutItem* item = column_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  switch (phase.kind) {
  case Kind::transcribing:
    buildTranscribing();
    break;
  case Kind::summarizing:
    buildSummarizing();
    break;
  case Kind::done:
    buildDone(phase);
    break;
  case Kind::failed:
    buildFailed(phase);
    break;
  case Kind::idle:
  case Kind::standby:
  case Kind::capturing:
    break;
  }
  content_->show();
}

// Across the sheet's width, lines centred and wrapped: a long phone name or message would run
// past both edges on one line, and a wrapping label left to its own width picks a narrow one
// and is cut off below.
Text* NotesProcessingView::addCaption(const QString& text) {
  auto* caption = new Text(text, Type::body, themed(Palette::secondaryInk));
  caption->setAlignment(Qt::AlignHCenter);
  caption->setWordWrap(true);
  column_->addWidget(caption);
  return caption;
}

void NotesProcessingView::buildTranscribing() {
  addTitle(tr("Writing your meeting notes"));
  bar_ = new LevelBar(themed(Palette::purple));
  bar_->setObjectName(QStringLiteral("transcriptionBar"));
  bar_->setFixedSize(Metrics::progressBarWidth, Metrics::progressBarHeight);
  column_->addWidget(bar_, 0, Qt::AlignHCenter);
  progress_ = addCaption(QString());
  progress_->setObjectName(QStringLiteral("transcriptionProgress"));
  auto* cancel = new Button(tr("Cancel"), Button::Style::standard);
  cancel->setFont(brandFont(Type::footnote));
  connect(cancel, &QPushButton::clicked, this, &NotesProcessingView::cancel);
  column_->addWidget(cancel, 0, Qt::AlignHCenter);
  cancel_ = cancel;
}

void NotesProcessingView::buildSummarizing() {
  addTitle(tr("Writing your meeting notes"));
  column_->addWidget(new Spinner(Metrics::notesSpinner), 0, Qt::AlignHCenter);
  addCaption(tr("Summarizing decisions and action items…"));
}

void NotesProcessingView::buildDone(const MeetingNotes::Phase& phase) {
  column_->addWidget(
      new SymbolView(Symbol::checkmarkCircleFill, Metrics::notesIcon, themed(Palette::green)), 0,
      Qt::AlignHCenter);
  addTitle(tr("Notes ready"));
  addCaption(tr("Everything stayed on this computer."));
  if (!phase.warning.isEmpty()) addCaption(phase.warning)->setObjectName("notesWarning");
  auto* path = new LinkButton(abbreviateHome(phase.notesFile), Type::label.size,
                              themed(Palette::purpleText));
  path->setObjectName(QStringLiteral("notesPath"));
  path->setMaximumWidth(Metrics::notesSheetWidth - 2 * Metrics::notesSheetPadding);
  path->setToolTip(tr("Show the notes in the file manager"));
  connect(path, &QAbstractButton::clicked, this, &NotesProcessingView::showInFinder);
  column_->addWidget(path, 0, Qt::AlignHCenter);
  auto* done = new Button(tr("Done"), Button::Style::standard);
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, &NotesProcessingView::closeSheet);
  column_->addWidget(done, 0, Qt::AlignHCenter);
}

void NotesProcessingView::buildFailed(const MeetingNotes::Phase& phase) {
  column_->addWidget(new SymbolView(Symbol::exclamationmarkTriangleFill, Metrics::notesIcon,
                                    themed(Palette::orange)),
                     0, Qt::AlignHCenter);
  addTitle(phase.failure == MeetingNotes::Phase::Failure::modelDownload
               ? tr("The speech model couldn't be downloaded")
               : tr("Notes couldn't be written"));
  Text* message = addCaption(phase.message);
  message->setObjectName(QStringLiteral("failureMessage"));
  // The meeting's audio is not lost with its notes: where it is, and a way to it.
  if (!phase.recordings.isEmpty()) {
    addCaption(tr("The recordings are kept in this folder:"))
        ->setObjectName(QStringLiteral("recordingsKept"));
    auto* path = new LinkButton(abbreviateHome(phase.recordings), Type::label.size,
                                themed(Palette::purpleText));
    path->setObjectName(QStringLiteral("recordingsPath"));
    path->setMaximumWidth(Metrics::notesSheetWidth - 2 * Metrics::notesSheetPadding);
    path->setToolTip(tr("Show the recordings in the file manager"));
    connect(path, &QAbstractButton::clicked, this, [this, folder = phase.recordings] {
      showInFileManager(folder);
      closeSheet();
    });
    column_->addWidget(path, 0, Qt::AlignHCenter);
  }
  auto* closeButton = new Button(tr("Close"), Button::Style::standard);
  closeButton->setDefault(true);
  connect(closeButton, &QPushButton::clicked, this, &NotesProcessingView::closeSheet);
  column_->addWidget(closeButton, 0, Qt::AlignHCenter);
}

void NotesProcessingView::cancel() {
  notes_.cancelFlag()->setValue(true);
  showPhase();
}

void NotesProcessingView::showInFinder() {
  showInFileManager(notes_.phase().notesFile);
  closeSheet();
}

void NotesProcessingView::closeSheet() { accept(); }

void NotesProcessingView::reject() {
  if (writing(notes_.phase().kind)) return;
  QDialog::reject();
}

// A close the sheet ignored without a word looked like a program that had stopped answering.
void NotesProcessingView::closeEvent(QCloseEvent* event) {
  if (notes_.phase().kind == Kind::transcribing) {
    cancel();
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

} // namespace orvane
