// The notes pipeline: one session folder's capture files in, "meeting-notes.md" out. Each
// stream is transcribed, labelled with its person's name and merged into one transcript by
// time; then the summary, then the file. Reports only through MeetingNotes' phase.
//
// Main thread; it waits for the engines without blocking it.
#pragma once

#include "app/notes/meeting_notes.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace orvane {

// The file's parts that do not depend on a run, apart so they can be checked on their own.
namespace notes_format {

// A capture file's WAV header; a file no longer than this holds no audio.
constexpr qint64 kCaptureHeaderBytes = 44;

// Names that are capture files ("stream-" prefix, extension exactly "wav"), sorted as text.
QStringList streamFiles(const QStringList& names);
// The peer id in a capture file's name; 0 when it is not a decimal unsigned 32-bit number.
quint32 peerIdOfStream(const QString& name);
// Segments stably ordered by start, one "[mm:ss] speaker: text" line each, without a final
// line feed. Minutes are not limited to 59.
QString transcript(QList<MeetingNotes::Segment> segments);

struct Notes {
  QDateTime started;
  QStringList roomNames; // sorted here
  QString engineName;
  QString language;
  QString summary;
  QStringList skipped;
  QStringList lost; // "<name> (<n> s)" for each phone whose recording lost audio
  QString transcript;
};
QString compose(const Notes& notes);

} // namespace notes_format

class NotesRun {
public:
  NotesRun(MeetingNotes& notes, QString dir, QDateTime started, MeetingNotes::Roster roster,
           MeetingNotes::RecordingLosses losses = MeetingNotes::RecordingLosses());
  ~NotesRun();
  NotesRun(const NotesRun&) = delete;
  NotesRun& operator=(const NotesRun&) = delete;

  void start();

private:
  QString labelOf(quint32 peerId) const;
  QStringList lost() const;
  // Whether a stream holds enough audio to be worth an engine.
  bool transcribable(const QString& name) const;
  void transcribeFrom(int index);
  void transcribed(int index, const QString& label, MeetingNotes::Transcription result);
  void summarize();
  void write(const QString& summary);
  MeetingNotes::Phase cancelled() const;
  // A failure of notes from recordings that stay: it names their folder.
  MeetingNotes::Phase failedKeeping(const QString& message) const;
  // Every way out: frees the model first, then publishes the last phase.
  void finish(const MeetingNotes::Phase& phase);

  MeetingNotes& notes_;
  QString dir_;
  QDateTime started_;
  MeetingNotes::Roster roster_;
  MeetingNotes::RecordingLosses losses_;

  QStringList files_;
  bool whisper_ = false;
  kp_transcriber* handle_ = nullptr;
  QStringList skipped_;
  QList<MeetingNotes::Segment> segments_;
  QString transcript_;
  bool finished_ = false;
};

} // namespace orvane
