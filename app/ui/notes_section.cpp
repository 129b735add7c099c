/*
 * The settings form for meeting notes: its controls write straight into the shared MeetingNotes,
 * and they are redrawn from it whenever its signals report a change. The constructor builds the
 * rows in a fixed order and connects the notes' signals to three redraw methods: one for the
 * switches and language, one for the folder, one for the model rows. Redraws set controls quietly,
 * so showing a value never stores it; only user actions call the setters. The folder chooser is
 * held in a guarded pointer, so asking again while it is open raises it instead of making a second
 * one.
 */
#include "app/ui/notes_section.h"

#include "app/notes/meeting_notes.h"
#include "app/ui/display_text.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/level_bar.h"
#include "app/ui/widgets/switch.h"
#include "app/ui/widgets/text.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace orvane {

namespace {

// Standard buttons in the body text style, so Change, Reset and Download match the rows they sit
// in.
Button* rowButton(const QString& text) {
  auto* button = new Button(text, Button::Style::standard);
  button->setFont(textStyleFont(TextStyle::body));
  return button;
}

} // namespace

// Each entry pairs the stored code with its label, in menu order; addLanguageRows keeps the code
// as the item's data, so showSettings can find a stored value's row with findData.
QList<NotesSection::LanguageOption> NotesSection::languageOptions() {
  return {
      {QStringLiteral("auto"), tr("Auto-detect (Whisper)")},
      {QStringLiteral("en-US"), tr("English")},
      {QStringLiteral("nl-NL"), tr("Nederlands")},
      {QStringLiteral("de-DE"), tr("Deutsch")},
      {QStringLiteral("fr-FR"), tr("Français")},
      {QStringLiteral("es-ES"), tr("Español")},
      {QStringLiteral("it-IT"), tr("Italiano")},
      {QStringLiteral("pt-PT"), tr("Português")},
  };
}

// The figure is cut down, not rounded: 0.4271 gives 42.
QString NotesSection::downloadText(double progress) {
  return tr("Downloading Whisper model… %1%").arg(truncatedPercent(progress));
}

NotesSection::NotesSection(MeetingNotes& notes, QWidget* parent) : QWidget(parent), notes_(notes) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  section_ = new FormSection(tr("Meeting notes (beta)"));
  outer->addWidget(section_);

  enabled_ = new Switch(QString(), Type::body.size);
  enabled_->setObjectName(QStringLiteral("notesEnabled"));
  // Only a click stores the setting; showSettings sets the switch quietly, so a redraw never calls
  // setEnabled back.
  connect(enabled_, &Switch::clicked, this, [this](bool on) { notes_.setEnabled(on); });
  section_->addLabelledRow(tr("Take notes for each meeting"), enabled_);
  section_->addCaption(
      tr("The default for new meetings — you can start, pause or stop notes from the main screen "
         "during any meeting. Fully on this computer: transcription and summary never leave it."));
  addFolderRow();
  addLanguageRows();
  addModelRows();

  // languageChanged and forceWhisperChanged appear in both lists: they redraw the controls, and
  // they may change whether the model rows apply at all.
  for (auto changed : {&MeetingNotes::enabledChanged, &MeetingNotes::languageChanged,
                       &MeetingNotes::forceWhisperChanged})
    connect(&notes_, changed, this, &NotesSection::showSettings);
  connect(&notes_, &MeetingNotes::notesFolderPathChanged, this, &NotesSection::showFolder);
  for (auto changed :
       {&MeetingNotes::whisperModelReadyChanged, &MeetingNotes::modelDownloadProgressChanged,
        &MeetingNotes::languageChanged, &MeetingNotes::forceWhisperChanged})
    connect(&notes_, changed, this, &NotesSection::showModelRow);
  // Run once each so the controls show the stored state before any signal has arrived.
  showSettings();
  showFolder();
  showModelRow();
}

void NotesSection::addFolderRow() {
  auto* folderRow = new QWidget;
  // Expanding, so the path label takes the row's spare width and is elided only when the row is
  // narrow.
  folderRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* folderLine = new QHBoxLayout(folderRow);
  folderLine->setContentsMargins(0, 0, 0, 0);
  folderLine->setSpacing(Metrics::itemSpacing);
  folder_ =
      new ElidedLabel(QString(), textStyleFont(TextStyle::caption), themed(Palette::secondaryInk));
  folder_->setObjectName(QStringLiteral("notesFolder"));
  // Middle elision keeps both the start of the path and the folder's own name at its end.
  folder_->setElideMode(Qt::ElideMiddle);
  folderLine->addWidget(folder_, 1);
  auto* change = rowButton(tr("Change…"));
  connect(change, &QPushButton::clicked, this, &NotesSection::chooseFolder);
  folderLine->addWidget(change);
  // Kept as a member so showFolder can hide Reset when no folder of the user's is stored.
  reset_ = rowButton(tr("Reset"));
  connect(reset_, &QPushButton::clicked, this, &NotesSection::resetFolder);
  folderLine->addWidget(reset_);
  section_->addLabelledRow(tr("Notes folder"), folderRow);
}

void NotesSection::addLanguageRows() {
  language_ = new QComboBox;
  language_->setObjectName(QStringLiteral("meetingLanguage"));
  for (const LanguageOption& option : languageOptions())
    language_->addItem(option.label, option.code);
  // Only a choice of the user is stored; showing the setting never writes it.
  connect(language_, &QComboBox::activated, this,
          [this](int index) { notes_.setLanguage(language_->itemData(index).toString()); });
  // activated fires only on a user's choice, never on setCurrentIndex, which is why showSettings
  // can set the index without storing anything.
  section_->addLabelledRow(tr("Meeting language"), language_);
  section_->addCaption(
      tr("Every language is transcribed by the built-in Whisper engine, which covers about 99 "
         "languages and needs only a one-time model download. Summaries need an on-device language "
         "model, which this system does not have; you still get the full transcript."));

  forceWhisper_ = new Switch(QString(), Type::body.size);
  forceWhisper_->setObjectName(QStringLiteral("forceWhisper"));
  connect(forceWhisper_, &Switch::clicked, this, [this](bool on) { notes_.setForceWhisper(on); });
  section_->addLabelledRow(tr("Always use Whisper"), forceWhisper_);
}

// The model's state: ready, to download, or downloading with its progress.
void NotesSection::addModelRows() {
  // Three rows for the model's states; showModelRow shows at most one of them, and none when
  // Whisper is not in use.
  modelReady_ = section_->addCaption(tr("Whisper ready (multilingual model installed)."));
  modelReady_->setObjectName(QStringLiteral("modelReady"));
  auto* download = rowButton(tr("Download"));
  download->setObjectName(QStringLiteral("downloadModel"));
  connect(download, &QPushButton::clicked, this, [this] { notes_.downloadWhisperModel(); });
  // The returned row widget is kept so the whole row, label included, can be hidden.
  modelDownload_ = section_->addLabelledRow(tr("Whisper model (~470 MB, one time)"), download);
  modelProgress_ = new QWidget;
  auto* progressColumn = new QVBoxLayout(modelProgress_);
  progressColumn->setContentsMargins(0, 0, 0, 0);
  progressColumn->setSpacing(Metrics::tightSpacing);
  progressLabel_ = new Text(QString(), textStyleFont(TextStyle::caption), themed(Palette::ink));
  progressLabel_->setObjectName(QStringLiteral("downloadProgress"));
  progressColumn->addWidget(progressLabel_);
  progressBar_ = new LevelBar(themed(Palette::purple));
  progressBar_->setFixedHeight(Metrics::progressBarHeight);
  progressColumn->addWidget(progressBar_);
  section_->addRow(modelProgress_);
}

void NotesSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A model file added or removed outside the application is noticed when the settings open.
  notes_.refreshWhisperModelReady();
}

void NotesSection::showSettings() {
  enabled_->setCheckedQuietly(notes_.enabled());
  forceWhisper_->setCheckedQuietly(notes_.forceWhisper());
  // Blocks the box's signals until this function returns, so the placeholder and index set below
  // reach no listener.
  const QSignalBlocker quiet(language_);
  // A stored language that matches no row shows no row, only its code greyed, and keeps its
  // value.
  language_->setPlaceholderText(notes_.language());
  // A code with no row gives -1 here, which clears the selection so the placeholder above is what
  // shows.
  language_->setCurrentIndex(language_->findData(notes_.language()));
}

void NotesSection::showFolder() {
  // The label shows the resolved folder even when no path is stored; Reset appears only when a
  // stored path exists, since clearing an empty one would change nothing.
  folder_->setText(abbreviateHome(notes_.resolvedNotesFolderPath()));
  reset_->setVisible(!notes_.notesFolderPath().isEmpty());
}

void NotesSection::showModelRow() {
  const bool shown = notes_.usesWhisper();
  const bool ready = notes_.whisperModelReady();
  const std::optional<double> progress = notes_.modelDownloadProgress();
  // The optional is tested for presence, not value: a progress of 0.0 still means a download is
  // running and shows the bar, not the Download button.
  modelReady_->setVisible(shown && ready);
  modelDownload_->setVisible(shown && !ready && !progress);
  modelProgress_->setVisible(shown && !ready && progress);
  if (progress) {
    progressBar_->setLevel(static_cast<float>(*progress));
    progressLabel_->setText(downloadText(*progress));
  }
}

// Not modal to the whole program: the sheet under it may be replaced (the notes sheet takes
// over when a pipeline starts), and as our child the chooser goes with it.
void NotesSection::chooseFolder() {
  // The guarded pointer turns null when the chooser deletes itself on close, so the next request
  // makes a fresh one.
  if (chooser_) {
    chooser_->raise();
    return;
  }
  auto* chooser = new QFileDialog(this, tr("Meeting notes and their session audio are saved here."),
                                  notes_.resolvedNotesFolderPath());
  chooser->setOption(QFileDialog::DontUseNativeDialog);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setOption(QFileDialog::ShowDirsOnly);
  chooser->setLabelText(QFileDialog::Accept, tr("Use this folder"));
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& folder) {
    // An empty path would clear the stored folder, as Reset does, so it is not passed on.
    if (!folder.isEmpty()) notes_.setNotesFolderPath(folder);
  });
  chooser_ = chooser;
  // open() returns at once; the folder arrives through fileSelected.
  chooser->open();
}

// An empty path clears the stored folder; once MeetingNotes reports the change, showFolder hides
// Reset and shows the resolved folder.
void NotesSection::resetFolder() { notes_.setNotesFolderPath(QString()); }

} // namespace orvane
