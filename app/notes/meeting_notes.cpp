#include "app/notes/meeting_notes.h"

#include "app/base/app_folders.h"
#include "app/base/person_tags.h"
#include "app/base/user_defaults.h"
#include "app/notes/downloader.h"
#include "app/notes/language_model.h"
#include "app/notes/notes_pipeline.h"
#include "app/notes/own_thread.h"
#include "app/notes/speech_recognizer.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace orvane {

namespace {

const QString kEnabledKey = QStringLiteral("notesEnabled");
const QString kLanguageKey = QStringLiteral("notesLanguage");
const QString kForceWhisperKey = QStringLiteral("notesForceWhisper");
const QString kFolderKey = QStringLiteral("notesFolder");

// A stored value of another type than the setting's gives the setting's default.
bool readBool(const QString& key, bool fallback) {
  const QVariant v = UserDefaults::standard().value(key);
  return v.typeId() == QMetaType::Bool ? v.toBool() : fallback;
}

QString readText(const QString& key, const QString& fallback) {
  const QVariant v = UserDefaults::standard().value(key);
  return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}

// Blanks and tabs only: a folder name may well end in other white space.
QString trimBlanksAndTabs(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) {
    ++begin;
  }
  while (end > begin && blank(text[end - 1])) {
    --end;
  }
  return text.mid(begin, end - begin);
}

// What a session without notes time leaves goes, but only that: capture files without audio
// (the recorder makes one per phone whether or not notes are on), then the folder if that
// emptied it. A recording, or anything else put there, keeps the folder.
void removeEmptySessionFolder(const QString& path) {
  const QDir dir(path);
  for (const QString& name : notes_format::streamFiles(dir.entryList(QDir::Files | QDir::Hidden))) {
    if (QFileInfo(dir.filePath(name)).size() <= notes_format::kCaptureHeaderBytes) {
      QFile::remove(dir.filePath(name)); // one that stays keeps the folder: nothing is lost
    }
  }
  QDir().rmdir(path); // fails, as meant, while anything is left in it
}

} // namespace

MeetingNotes::Phase MeetingNotes::Phase::transcribing(QString speaker, double fraction) {
  Phase p = of(Kind::transcribing);
  p.speaker = std::move(speaker);
  p.fraction = fraction;
  return p;
}

MeetingNotes::Phase MeetingNotes::Phase::done(QString notesFile, QString warning) {
  Phase p = of(Kind::done);
  p.notesFile = std::move(notesFile);
  p.warning = std::move(warning);
  return p;
}

MeetingNotes::Phase MeetingNotes::Phase::failed(QString message, Failure failure) {
  Phase p = of(Kind::failed);
  p.message = std::move(message);
  p.failure = failure;
  return p;
}

MeetingNotes::Services MeetingNotes::Services::standard() {
  Services s;
  s.now = [] { return QDateTime::currentDateTime(); };
  s.steadyMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  s.speech = SpeechRecognizer::standard();
  s.languageModel = LanguageModel::standard();
  s.modelDownloadURL = MeetingNotes::modelDownloadURL();
  s.expectedModelDigest = MeetingNotes::expectedModelDigest();
  return s;
}

MeetingNotes::MeetingNotes(QObject* parent) : MeetingNotes(Services::standard(), parent) {}

MeetingNotes::MeetingNotes(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  enabled_ = readBool(kEnabledKey, false);
  language_ = readText(kLanguageKey, QStringLiteral("en-US"));
  forceWhisper_ = readBool(kForceWhisperKey, false);
  notesFolderPath_ = readText(kFolderKey, QString());
  migrateLegacyStorage();
}

MeetingNotes::~MeetingNotes() {
  // The background jobs use the run's transcriber and the received model file: let them end.
  cancelFlag_->setValue(true);
  waitForOwnThreads(this);
}

void MeetingNotes::setEnabled(bool enabled) {
  enabled_ = enabled;
  UserDefaults::standard().setValue(kEnabledKey, enabled);
  emit enabledChanged();
}

void MeetingNotes::setLanguage(const QString& language) {
  language_ = language;
  UserDefaults::standard().setValue(kLanguageKey, language);
  emit languageChanged();
}

void MeetingNotes::setForceWhisper(bool forceWhisper) {
  forceWhisper_ = forceWhisper;
  UserDefaults::standard().setValue(kForceWhisperKey, forceWhisper);
  emit forceWhisperChanged();
}

void MeetingNotes::setNotesFolderPath(const QString& path) {
  notesFolderPath_ = path;
  UserDefaults::standard().setValue(kFolderKey, path);
  emit notesFolderPathChanged();
}

void MeetingNotes::setPhase(const Phase& phase) {
  phase_ = phase;
  emit phaseChanged();
  if (heldResult_ && phase_ != *heldResult_) {
    heldResult_.reset();
    QMetaObject::invokeMethod(this, &MeetingNotes::startNextRun, Qt::QueuedConnection);
  }
}

void MeetingNotes::setRecordedSeconds(double seconds) {
  recordedSeconds_ = seconds;
  emit recordedSecondsChanged();
}

void MeetingNotes::setSegmentStarted(std::optional<QDateTime> started) {
  if (started) segmentStartedSteadyMs_ = services_.steadyMs();
  segmentStarted_ = std::move(started);
  emit segmentStartedChanged();
}

void MeetingNotes::setModelDownloadProgress(std::optional<double> progress) {
  modelDownloadProgress_ = progress;
  emit modelDownloadProgressChanged();
}

MeetingNotes::Phase MeetingNotes::sessionPhase() const {
  if (!sessionOpen_) {
    return Phase::idle();
  }
  if (sessionFolderError_) {
    return Phase::failed(*sessionFolderError_);
  }
  return segmentStarted_ ? Phase::capturing() : Phase::standby();
}

// A pipeline's progress or result may stand in the phase while the next meeting's session is
// open; session changes then wait to show until that result is dismissed.
bool MeetingNotes::phaseShowsSession() const {
  return phase_.kind == Phase::Kind::standby || phase_.kind == Phase::Kind::capturing;
}

bool MeetingNotes::pipelineRunning() const { return run_ != nullptr || !pendingRuns_.isEmpty(); }

QString MeetingNotes::resolvedNotesFolderPath() const {
  const QString trimmed = trimBlanksAndTabs(notesFolderPath_);
  if (!trimmed.isEmpty()) {
    return trimmed;
  }
  return QDir(documentsFolder()).filePath(QStringLiteral("Orvane"));
}

QString MeetingNotes::beginSession() {
  const QDateTime started = now();
  const QString name = started.toString(QStringLiteral("yyyy-MM-dd-HHmm"));
  const QDir parent(resolvedNotesFolderPath());
  std::error_code parentError;
  std::filesystem::create_directories(parent.filesystemAbsolutePath(), parentError);

  // No two starts share a folder, however many a minute brings: the later session's end would
  // remove the earlier meeting's recordings, or mix both meetings into one set of notes.
  QString dir;
  bool made = false;
  int error = 0;
  for (qint64 n = 1;; ++n) {
    const QString candidate = n == 1 ? name : QStringLiteral("%1-%2").arg(name).arg(n);
    dir = parent.filePath(candidate);
    made = ::mkdir(QFile::encodeName(dir).constData(), 0777) == 0;
    error = made ? 0 : errno;
    if (made || error != EEXIST) {
      break; // one that cannot be made goes to the engine all the same, which records nothing
    }
  }
  sessionFolderError_.reset();
  if (!made) {
    // The parent's own failure is the cause the user can act on; the child's is its echo.
    const QString cause = parentError ? QString::fromStdString(parentError.message())
                                      : QString::fromLocal8Bit(std::strerror(error));
    sessionFolderError_ = QStringLiteral("Cannot create the notes folder \"%1\": %2 — this "
                                         "meeting is not recorded")
                              .arg(parentError ? parent.path() : dir, cause);
  }

  sessionOpen_ = true;
  sessionMadeItsFolder_ = made;
  sessionDir_ = dir;
  sessionStarted_ = started;
  roster_.clear();
  sessionLosses_.clear();
  setRecordedSeconds(0);
  setSegmentStarted(enabled_ ? std::optional<QDateTime>(started) : std::nullopt);
  setPhase(sessionPhase());
  return dir;
}

void MeetingNotes::setCapturing(bool on) {
  if (!sessionOpen_ || segmentStarted_.has_value() == on) {
    return;
  }
  const bool show = phaseShowsSession();
  if (on) {
    setSegmentStarted(now());
  } else {
    setRecordedSeconds(recordedSeconds_ +
                       (services_.steadyMs() - segmentStartedSteadyMs_) / 1000.0);
    setSegmentStarted(std::nullopt);
  }
  if (show) {
    setPhase(sessionPhase());
  }
}

void MeetingNotes::noteRoster(const QList<Peer>& peers) {
  if (!sessionOpen_) {
    return;
  }
  for (const Peer& peer : peers) {
    if (!roster_.contains(peer.id)) {
      roster_.insert(peer.id, RosterEntry{peer.fingerprint, peer.name});
    }
  }
}

void MeetingNotes::noteRecordingLosses(const RecordingLosses& losses) {
  if (sessionOpen_) {
    sessionLosses_ = losses;
  }
}

void MeetingNotes::endSession() {
  if (!sessionOpen_ || sessionDir_.isEmpty()) {
    return;
  }
  setCapturing(false);
  sessionOpen_ = false;
  if (sessionFolderError_) {
    // Nothing was recorded: the cause stays on screen, with no pipeline to bury it.
    sessionDir_.clear();
    if (phaseShowsSession()) {
      setPhase(Phase::failed(*sessionFolderError_));
    }
    return;
  }
  if (recordedSeconds_ > 0) {
    process(sessionDir_, sessionStarted_.value_or(now()), roster_, sessionLosses_);
    return;
  }
  if (sessionMadeItsFolder_) {
    removeEmptySessionFolder(sessionDir_);
  }
  sessionDir_.clear();
  if (phaseShowsSession()) {
    setPhase(Phase::idle());
  }
}

// The engine did not start: a folder made for it and left empty is not a meeting.
void MeetingNotes::abandonSession() {
  if (phaseShowsSession()) {
    setPhase(Phase::idle());
  }
  sessionOpen_ = false;
  setSegmentStarted(std::nullopt);
  if (sessionMadeItsFolder_ && !sessionDir_.isEmpty()) {
    removeEmptySessionFolder(sessionDir_);
  }
  sessionDir_.clear();
}

void MeetingNotes::dismissResult() {
  if (phase_.kind == Phase::Kind::done || phase_.kind == Phase::Kind::failed) {
    setPhase(sessionPhase());
  }
}

QStringList MeetingNotes::roomNames(const Roster& roster) {
  QStringList names;
  for (const RosterEntry& entry : roster) {
    names << PersonTags::shared().name(entry.fingerprint, entry.deviceName);
  }
  return names;
}

void MeetingNotes::process(const QString& dir, const QDateTime& started, const Roster& roster,
                           const RecordingLosses& losses) {
  pendingRuns_.append(PendingRun{dir, started, roster, losses});
  // A new task, as the caller expects its own phase to stand until the run's first report.
  QMetaObject::invokeMethod(this, &MeetingNotes::startNextRun, Qt::QueuedConnection);
}

void MeetingNotes::startNextRun() {
  if (run_ || pendingRuns_.isEmpty() || heldResult_) {
    return;
  }
  PendingRun next = pendingRuns_.takeFirst();
  run_ = std::make_unique<NotesRun>(*this, next.dir, next.started, next.roster, next.losses);
  run_->start();
}

void MeetingNotes::runEnded() {
  // Called from inside the run: it is dropped once its call has returned.
  QMetaObject::invokeMethod(
      this,
      [this] {
        run_.reset();
        // The next meeting's progress would replace this result before the user saw where
        // these notes went.
        const bool result = phase_.kind == Phase::Kind::done || phase_.kind == Phase::Kind::failed;
        if (result && !pendingRuns_.isEmpty()) {
          heldResult_ = phase_;
          return;
        }
        startNextRun();
      },
      Qt::QueuedConnection);
}

} // namespace orvane
