/*
 * Runs one notes pass as a chain of callbacks on the main thread. start lists the session folder
 * and keeps the capture files; for whisper it loads the model first. transcribeFrom sends one file
 * at a time to an engine, and each callback lands in transcribed, which adds segments or a skip
 * and resumes at the next index. When the files run out, summarize merges the segments by time and
 * asks for a summary, and write composes and saves the markdown. Every way out goes through
 * finish, which frees the whisper handle and publishes the last phase once.
 */
#include "app/notes/notes_pipeline.h"

#include "app/base/person_tags.h"
#include "app/base/whole_file.h"
#include "core/transcriber/transcriber.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <filesystem>

namespace orvane {

namespace {

// The header and 8200 samples: a little over half a second at 16 kHz. Anything shorter is not
// worth loading an engine for.
constexpr qint64 kShortestStreamBytes = notes_format::kCaptureHeaderBytes + 2 * 8200;

// The name is fixed, so a new run writes over the notes of an earlier run in the same folder.
const QString kNotesFileName = QStringLiteral("meeting-notes.md");

} // namespace

namespace notes_format {

// QFileInfo::suffix is the text after the last dot, so "stream-1.wav.tmp" is dropped. The sort is
// plain string order, so "stream-10.wav" comes before "stream-2.wav".
QStringList streamFiles(const QStringList& names) {
  QStringList kept;
  for (const QString& name : names) {
    if (name.startsWith(u"stream-") && QFileInfo(name).suffix() == u"wav") {
      kept << name;
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Every occurrence of both markers is removed, then the rest is parsed as decimal into a 64-bit
// accumulator so the range check can run after each digit: "stream-42.wav" gives 42,
// "stream-4294967296.wav" passes 0xffffffff and gives 0, and a sign or space gives 0.
quint32 peerIdOfStream(const QString& name) {
  QString digits = name;
  digits.remove(QStringLiteral("stream-")).remove(QStringLiteral(".wav"));
  // An empty remainder, as in "stream-.wav", has no id.
  if (digits.isEmpty()) {
    return 0;
  }
  quint64 value = 0;
  for (QChar c : digits) {
    if (c < u'0' || c > u'9') {
      return 0;
    }
    value = value * 10 + (c.unicode() - u'0');
    if (value > 0xffffffffULL) {
      return 0;
    }
  }
  return static_cast<quint32>(value);
}

// Takes the segments by value so it can sort its own copy; the stable sort keeps equal starts in
// the order the caller gave them.
QString transcript(QList<MeetingNotes::Segment> segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  QStringList lines;
  for (const MeetingNotes::Segment& s : segments) {
    // Truncates toward zero: a start of 125.9 s prints as [02:05], and 3725 s prints as [62:05].
    const auto seconds = static_cast<qint64>(std::trunc(s.start));
    lines << QStringLiteral("[%1:%2] %3: %4")
                 .arg(seconds / 60, 2, 10, QLatin1Char('0'))
                 .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                 .arg(s.speaker, s.text);
  }
  return lines.join(u'\n');
}

QString compose(const Notes& n) {
  // The default QLocale is used, so the heading follows the system's long date and short time
  // formats.
  const QLocale locale;
  const QString date = locale.toString(n.started, locale.dateFormat(QLocale::LongFormat) + u' ' +
                                                      locale.timeFormat(QLocale::ShortFormat));
  // Sorted on a copy, so the order in the file does not depend on the roster's order.
  QStringList room = n.roomNames;
  std::sort(room.begin(), room.end());

  QString text = QStringLiteral("# Meeting notes — ") + date;
  text += QStringLiteral("\n\n**In the room:** ") + room.join(QStringLiteral(", "));
  text += QStringLiteral("\n**Transcribed on this computer** (") + n.engineName +
          QStringLiteral(", ") + n.language +
          QStringLiteral(") — no audio or text left this computer.\n\n");
  text += n.summary + u'\n';
  // Each quote block appears only when it has entries, and ends with a full stop.
  if (!n.skipped.isEmpty()) {
    text += QStringLiteral("\n> Not transcribed: ") + n.skipped.join(QStringLiteral(", ")) + u'.';
  }
  if (!n.lost.isEmpty()) {
    text += QStringLiteral("\n> Not recorded, so missing below: ") +
            n.lost.join(QStringLiteral(", ")) + u'.';
  }
  text += QStringLiteral("\n\n---\n\n## Transcript\n\n") + n.transcript;
  return text;
}

} // namespace notes_format

NotesRun::NotesRun(MeetingNotes& notes, QString dir, QDateTime started, MeetingNotes::Roster roster,
                   MeetingNotes::RecordingLosses losses)
    : notes_(notes), dir_(std::move(dir)), started_(std::move(started)), roster_(std::move(roster)),
      losses_(std::move(losses)) {}

// A peer in the roster is named through PersonTags from its fingerprint and device name. A peer
// missing from it becomes "Phone <id>", including "Phone 0" for a file name that did not parse.
QString NotesRun::labelOf(quint32 peerId) const {
  const auto entry = roster_.constFind(peerId);
  return entry != roster_.cend() ? PersonTags::shared().name(entry->fingerprint, entry->deviceName)
                                 : QStringLiteral("Phone %1").arg(peerId);
}

QStringList NotesRun::lost() const {
  QStringList lines;
  // One line per loss entry, in the map's order; the seconds go through std::ceil, so 2.1 s is
  // shown as "3 s".
  for (auto it = losses_.cbegin(); it != losses_.cend(); ++it) {
    // Rounded up: a loss shorter than a second is still a loss.
    lines << QStringLiteral("%1 (%2 s)").arg(labelOf(it.key())).arg(std::ceil(it.value()));
  }
  return lines;
}

// Releases any model handle the run still holds when it is destroyed.
NotesRun::~NotesRun() { kp_transcriber_destroy(handle_); }

void NotesRun::start() {
  // The error_code overloads of directory_iterator report failure without throwing. An unreadable
  // folder therefore ends the run with a failed phase that names the folder, the message and the
  // errno.
  std::error_code error;
  QStringList names;
  for (std::filesystem::directory_iterator it(QDir(dir_).filesystemAbsolutePath(), error), end;
       !error && it != end; it.increment(error)) {
    names << QString::fromStdString(it->path().filename().string());
  }
  if (error) {
    finish(MeetingNotes::Phase::failed(QStringLiteral("Error listing folder \"%1\": %2 (errno %3)")
                                           .arg(dir_, QString::fromStdString(error.message()))
                                           .arg(error.value())));
    return;
  }
  files_ = notes_format::streamFiles(names);
  // This failure does not go through failedKeeping, so the phase carries no recordings folder.
  if (files_.isEmpty()) {
    finish(MeetingNotes::Phase::failed(QStringLiteral("no audio was captured")));
    return;
  }

  // The engine choice is read once and kept for the whole run, including the engine name written
  // into the file.
  whisper_ = notes_.usesWhisper();
  if (whisper_) {
    const QString model = notes_.whisperModelPath();
    // A missing model ends the run before a cancel flag exists or anything is loaded.
    if (!QFileInfo::exists(model)) {
      finish(failedKeeping(
          QStringLiteral("the speech model isn't downloaded yet — see Settings → Meeting notes")));
      return;
    }
    // Each run gets a fresh flag, made before the load so that a Cancel during the load is seen by
    // the load's callback.
    notes_.cancelFlag_ = std::make_shared<MeetingNotes::CancelFlag>();
    // The model takes seconds to load: the first stream's progress shows from now on, with its
    // Cancel, instead of the ended meeting's session. Without a stream to transcribe there is
    // nothing to load it for.
    const auto first = std::find_if(files_.cbegin(), files_.cend(),
                                    [this](const QString& name) { return transcribable(name); });
    // When every stream is too short, no model is loaded: transcribeFrom(0) skips each file and
    // summarize reports that nothing was transcribed.
    if (first == files_.cend()) {
      transcribeFrom(0);
      return;
    }
    // The progress is the share of files before the first usable one. With four files where files
    // 0 and 1 are too short, it starts at 2/4 = 0.5.
    notes_.setPhase(MeetingNotes::Phase::transcribing(labelOf(notes_format::peerIdOfStream(*first)),
                                                      static_cast<double>(first - files_.cbegin()) /
                                                          files_.size()));
    // The callback checks the cancel flag first, so a model that finished loading after Cancel is
    // not used. A null handle carries the load's message. Otherwise the run takes the released
    // pointer and frees it itself in finish, summarize or the destructor.
    notes_.loadWhisperModel(model, [this](MeetingNotes::LoadedModel handle, QString message) {
      if (notes_.cancelFlag_->value()) {
        finish(cancelled());
      } else if (handle == nullptr) {
        finish(failedKeeping(message));
      } else {
        handle_ = handle.release();
        transcribeFrom(0);
      }
    });
    return;
  }

  // The speech path needs no model, so it starts transcribing at once.
  notes_.cancelFlag_ = std::make_shared<MeetingNotes::CancelFlag>();
  transcribeFrom(0);
}

MeetingNotes::Phase NotesRun::cancelled() const {
  // Only the folder's last path component is named, and recordings is left unset.
  return MeetingNotes::Phase::failed(QStringLiteral("cancelled — the recordings are still in ") +
                                     QDir(dir_).dirName());
}

MeetingNotes::Phase NotesRun::failedKeeping(const QString& message) const {
  MeetingNotes::Phase phase = MeetingNotes::Phase::failed(message);
  // The full folder path goes in recordings, unlike cancelled, which only names the folder in the
  // message.
  phase.recordings = dir_;
  return phase;
}

bool NotesRun::transcribable(const QString& name) const {
  const QFileInfo file(QDir(dir_).filePath(name));
  // The file must hold the header plus at least 8200 samples: 16443 bytes fails and 16444 passes.
  return file.exists() && file.size() >= kShortestStreamBytes;
}

// Unusable files are skipped in the loop, but at most one engine call is started before returning.
// Its callback comes back through transcribed with the next index, so files run strictly one after
// another. Past the last file the loop falls through to summarize.
void NotesRun::transcribeFrom(int index) {
  const int n = static_cast<int>(files_.size());
  for (int i = index; i < n; ++i) {
    const QString& name = files_[i];
    const QString label = labelOf(notes_format::peerIdOfStream(name));
    if (!transcribable(name)) {
      skipped_ << label + QStringLiteral(" (no audio)");
      continue;
    }
    const QFileInfo file(QDir(dir_).filePath(name));

    // The progress is the share of files before this one, so the third of four files shows 0.5.
    notes_.setPhase(MeetingNotes::Phase::transcribing(label, static_cast<double>(i) / n));
    auto next = [this, i, label](MeetingNotes::Transcription result) {
      transcribed(i, label, std::move(result));
    };
    if (whisper_) {
      // Whisper also gets the model handle, the index and the count; the recogniser gets only the
      // path and the label.
      notes_.transcribeWhisper(handle_, file.filePath(), label, i, n, next);
    } else {
      notes_.transcribeSpeech(file.filePath(), label, next);
    }
    return;
  }
  summarize();
}

void NotesRun::transcribed(int index, const QString& label, MeetingNotes::Transcription result) {
  // An error while the cancel flag is set ends the run as cancelled. Any other error only adds the
  // stream to skipped_ with the engine's description, and the run goes on with the next file.
  if (const auto* error = std::get_if<AppError>(&result)) {
    if (notes_.cancelFlag_->value()) {
      finish(cancelled());
      return;
    }
    skipped_ << label + QStringLiteral(" (") + error->description + u')';
  } else {
    // Segments are appended in file order; notes_format::transcript orders them by time later.
    segments_ += std::get<QList<MeetingNotes::Segment>>(result);
  }
  transcribeFrom(index + 1);
}

void NotesRun::summarize() {
  // With no segment at all the run fails and keeps the folder, listing any skips with their
  // reasons.
  if (segments_.isEmpty()) {
    QString message = QStringLiteral("no speech could be transcribed");
    if (!skipped_.isEmpty()) {
      message += QStringLiteral(" — skipped: ") + skipped_.join(QStringLiteral(", "));
    }
    finish(failedKeeping(message));
    return;
  }
  // The model is freed before the summary step, so it is not held while the language model
  // answers.
  kp_transcriber_destroy(handle_);
  handle_ = nullptr;
  notes_.setPhase(MeetingNotes::Phase::summarizing());
  transcript_ = notes_format::transcript(segments_);
  notes_.summarize(transcript_, [this](const QString& summary) { write(summary); });
}

// Fills Notes from the run's state and writes it. On success it reports done with the path, plus a
// note naming lost audio when there was any.
void NotesRun::write(const QString& summary) {
  notes_format::Notes n;
  n.started = started_;
  n.roomNames = MeetingNotes::roomNames(roster_);
  n.engineName = whisper_ ? QStringLiteral("Whisper") : QStringLiteral("Apple speech");
  n.language = notes_.language();
  n.summary = summary;
  n.skipped = skipped_;
  n.lost = lost();
  n.transcript = transcript_;

  // Written whole or not at all: a failed write must not take an earlier run's notes with it.
  const QString path = QDir(dir_).filePath(kNotesFileName);
  if (const auto failure = writeWholeFile(path, notes_format::compose(n).toUtf8())) {
    finish(failedKeeping(failure->description));
    return;
  }
  // lost() is built again for the done message. When nothing was lost, the note passed to done is
  // an empty QString.
  const QStringList lostAudio = lost();
  finish(MeetingNotes::Phase::done(
      path, lostAudio.isEmpty() ? QString()
                                : QStringLiteral("audio missing where recordings could not be "
                                                 "saved: ") +
                                      lostAudio.join(QStringLiteral(", "))));
  // Emitted only after the done phase has been published.
  emit notes_.bringToFrontRequested();
}

// The finished_ guard makes only the first way out publish a phase and call runEnded; any later
// call changes nothing.
void NotesRun::finish(const MeetingNotes::Phase& phase) {
  if (finished_) {
    return;
  }
  finished_ = true;
  // The handle is freed before the phase is published; setting it to null keeps the destructor
  // from releasing it again.
  kp_transcriber_destroy(handle_);
  handle_ = nullptr;
  notes_.setPhase(phase);
  notes_.runEnded();
}

} // namespace orvane
