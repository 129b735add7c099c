// The notes sheet: follows the notes phase after a meeting (transcribing with its progress,
// summarizing, the written file, or the failure). It cannot be dismissed while the notes are
// being written: closing it as a window (its title bar's button, the window manager's close
// key) while they are transcribed is Cancel, as on any progress window. Once cancelled it says
// so until the run ends. Main thread.
#pragma once

#include "app/notes/meeting_notes.h"

#include <QDialog>
#include <optional>

class QAbstractButton;
class QVBoxLayout;

namespace orvane {

class LevelBar;
class Text;

class NotesProcessingView : public QDialog {
  Q_OBJECT
public:
  explicit NotesProcessingView(MeetingNotes& notes, QWidget* parent = nullptr);

  // The transcription's percentage text, e.g. "Transcribing Ann… 13%".
  static QString progressText(const QString& label, double fraction);

  // Escape ends here; ignored while the notes are being written.
  void reject() override;

protected:
  void closeEvent(QCloseEvent* event) override;

public slots:
  void cancel();
  void showInFinder();
  // "Done" and "Close"; QWidget::close() stays the toolkit's own.
  void closeSheet();

private:
  void showPhase();
  // A new page for the phase: what was shown goes, and the phase's own content comes.
  void build();
  void buildTranscribing();
  void buildSummarizing();
  void buildDone(const MeetingNotes::Phase& phase);
  void buildFailed(const MeetingNotes::Phase& phase);
  void addTitle(const QString& text);
  Text* addCaption(const QString& text);

  MeetingNotes& notes_;
  QWidget* content_;
  QVBoxLayout* column_;
  std::optional<MeetingNotes::Phase> shown_;
  LevelBar* bar_ = nullptr;
  Text* progress_ = nullptr;
  QAbstractButton* cancel_ = nullptr;
};

} // namespace orvane
