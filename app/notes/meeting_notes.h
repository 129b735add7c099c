// Meeting notes: the four notes settings, a notes session around every engine run, the notes
// time, the phones seen, and the one published phase that drives the notes banner and sheet.
// After a meeting the recordings become "meeting-notes.md" (transcribed, merged, summarised).
//
// Main thread only. Transcription and the model download run off it, each on a thread of its
// own, and report back on it; the one value shared with other threads is a run's CancelFlag.
#pragma once

#include "app/base/app_error.h"
#include "app/base/peer.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

struct kp_transcriber;

namespace orvane {

class LanguageModel;
class NotesRun;
class SpeechRecognizer;

class MeetingNotes : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(bool forceWhisper READ forceWhisper WRITE setForceWhisper NOTIFY forceWhisperChanged)
  Q_PROPERTY(QString notesFolderPath READ notesFolderPath WRITE setNotesFolderPath NOTIFY
                 notesFolderPathChanged)
  Q_PROPERTY(orvane::MeetingNotes::Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(bool whisperModelReady READ whisperModelReady NOTIFY whisperModelReadyChanged)
  Q_PROPERTY(std::optional<double> modelDownloadProgress READ modelDownloadProgress NOTIFY
                 modelDownloadProgressChanged)
  Q_PROPERTY(double recordedSeconds READ recordedSeconds NOTIFY recordedSecondsChanged)
  Q_PROPERTY(
      std::optional<QDateTime> segmentStarted READ segmentStarted NOTIFY segmentStartedChanged)

public:
  // What the notes are doing now. Equality compares the case and its payload.
  struct Phase {
    enum class Kind { transcribing, done, failed, idle, standby, capturing, summarizing };

    Kind kind = Kind::idle;
    QString speaker;     // transcribing: the stream's label
    double fraction = 0; // transcribing: of the whole run, 0...1
    QString notesFile;   // done: path of the written notes file
    QString message;     // failed
    QString recordings;  // failed: the folder that keeps the meeting's recordings, or empty
    QString warning;     // done: what the notes lack (audio lost from the recordings), or empty
    // failed: what failed, which titles the failure
    enum class Failure { notes, modelDownload } failure = Failure::notes;

    static Phase transcribing(QString speaker, double fraction);
    static Phase done(QString notesFile, QString warning = QString());
    static Phase failed(QString message, Failure failure = Failure::notes);
    static Phase idle() { return of(Kind::idle); }
    static Phase standby() { return of(Kind::standby); }
    static Phase capturing() { return of(Kind::capturing); }
    static Phase summarizing() { return of(Kind::summarizing); }
    static Phase of(Kind kind) {
      Phase p;
      p.kind = kind;
      return p;
    }

    bool operator==(const Phase&) const = default;
  };

  // The Cancel button's request to one pipeline run; read on the transcription threads. An
  // atomic, not a flag under a lock: whisper asks for it after every token it decodes.
  class CancelFlag {
  public:
    bool value() const { return value_.load(); }
    void setValue(bool value) { value_.store(value); }

  private:
    std::atomic<bool> value_{false};
  };

  // One transcribed utterance; `start` in seconds from the start of its capture file.
  struct Segment {
    double start = 0;
    QString speaker;
    QString text;
    bool operator==(const Segment&) const = default;
  };

  // A phone seen during the session, under its peer id (the number in stream-<id>.wav).
  struct RosterEntry {
    QByteArray fingerprint;
    QString deviceName;
    bool operator==(const RosterEntry&) const = default;
  };
  using Roster = QMap<quint32, RosterEntry>;
  // Seconds of audio missing from a phone's recording, under its peer id.
  using RecordingLosses = QMap<quint32, double>;

  // One engine call's segments, or why the stream failed.
  using Transcription = std::variant<QList<Segment>, AppError>;

  // The context the whisper progress callback receives: percentage in, go on (true) or stop.
  struct ProgressBox {
    std::function<bool(int)> fn;
  };
  static bool whisperProgressCallback(int32_t percentage, void* context);
  // Whisper's abort check: the CancelFlag it is given, read without waiting.
  static bool whisperAbortCallback(void* context);

  // What the notes rely on outside this object; tests replace parts of it.
  struct Services {
    std::function<QDateTime()> now; // the clock
    // Milliseconds on a clock that never steps, from any fixed point: the notes time is
    // measured on it, as the wall clock may move back or forth meanwhile.
    std::function<qint64()> steadyMs;
    std::shared_ptr<SpeechRecognizer> speech;
    std::shared_ptr<LanguageModel> languageModel;
    QUrl modelDownloadURL;
    QString expectedModelDigest; // 64 lower-case hexadecimal digits

    // The system clocks, this platform's recogniser and model, the built-in model source.
    static Services standard();
  };

  // Where the speech model comes from and its published SHA-256 digest (build settings).
  static QUrl modelDownloadURL();
  static QString expectedModelDigest();

  // Reads the four settings, then moves files of the older storage layout.
  explicit MeetingNotes(QObject* parent = nullptr);
  explicit MeetingNotes(Services services, QObject* parent = nullptr);
  ~MeetingNotes() override;

  // Settings; each assignment stores itself in the standard user defaults.
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  QString language() const { return language_; }
  void setLanguage(const QString& language);
  bool forceWhisper() const { return forceWhisper_; }
  void setForceWhisper(bool forceWhisper);
  QString notesFolderPath() const { return notesFolderPath_; }
  void setNotesFolderPath(const QString& path);

  Phase phase() const { return phase_; }
  bool whisperModelReady() const { return whisperModelReady_; }
  std::optional<double> modelDownloadProgress() const { return modelDownloadProgress_; }
  double recordedSeconds() const { return recordedSeconds_; }
  std::optional<QDateTime> segmentStarted() const { return segmentStarted_; }

  // The running pipeline's cancel request; the notes sheet's Cancel sets it.
  std::shared_ptr<CancelFlag> cancelFlag() const { return cancelFlag_; }
  const Roster& roster() const { return roster_; }
  QString sessionDir() const { return sessionDir_; } // empty: none
  std::optional<QDateTime> sessionStarted() const { return sessionStarted_; }
  // Whether a session is open, whatever the phase shows.
  bool sessionOpen() const { return sessionOpen_; }
  // Whether a pipeline runs or waits for the one before it.
  bool pipelineRunning() const;

  // The folder session folders are made in: the trimmed setting, else Documents/"Orvane".
  QString resolvedNotesFolderPath() const;

  // Session control, called by the engine controller and the notes switch.
  QString beginSession(); // the new session folder's path
  void setCapturing(bool on);
  void noteRoster(const QList<Peer>& peers);
  // The engine's account of audio its recordings lost; the open session's notes will say so.
  void noteRecordingLosses(const RecordingLosses& losses);
  void endSession();
  void abandonSession();
  // The notes sheet's dismissal: a finished result makes way for the session's phase or idle.
  void dismissResult();

  // Every roster entry's person name, or its device name; in no particular order.
  static QStringList roomNames(const Roster& roster);

  // The notes pipeline over one session folder; reports only through `phase`. A run asked for
  // while another runs starts when that one ends and its result has been dismissed or replaced.
  void process(const QString& dir, const QDateTime& started, const Roster& roster,
               const RecordingLosses& losses = RecordingLosses());

  // Transcription engines. Both call `done` once, on the main thread.
  bool usesWhisper() const;
  void transcribeSpeech(const QString& file, const QString& speaker,
                        std::function<void(Transcription)> done);
  void transcribeWhisper(kp_transcriber* handle, const QString& file, const QString& speaker,
                         int streamIndex, int streamCount, std::function<void(Transcription)> done);
  // Loads the whisper model off the main thread (it reads hundreds of megabytes) and calls
  // `done` on the main thread with the transcriber, or with null and the wrapper's message.
  // The cancel flag of the moment stops the reading.
  using LoadedModel = std::unique_ptr<kp_transcriber, void (*)(kp_transcriber*)>;
  void loadWhisperModel(const QString& model, std::function<void(LoadedModel, QString)> done);
  // Whisper's progress in one stream as the fraction of the whole run.
  static double whisperFraction(int percentage, int streamIndex, int streamCount);
  // The whisper language argument of a language setting: "auto", or the part before '-'/'_'.
  static QString whisperLanguage(const QString& language);

  // Speech model.
  QString whisperModelPath() const; // Application Support/"Orvane"/"ggml-small.bin"
  void refreshWhisperModelReady();
  void downloadWhisperModel(); // does nothing while a download runs
  static QString sha256Hex(const QByteArray& digest);
  void migrateLegacyStorage();

  // The decisions and action items of a transcript, or a one-line note why there are none.
  // Never fails; `done` runs once, on the main thread.
  void summarize(const QString& transcript, std::function<void(QString)> done);

signals:
  void enabledChanged();
  void languageChanged();
  void forceWhisperChanged();
  void notesFolderPathChanged();
  void phaseChanged();
  void whisperModelReadyChanged();
  void modelDownloadProgressChanged();
  void recordedSecondsChanged();
  void segmentStartedChanged();
  // The notes are written: the views bring the application to the front.
  void bringToFrontRequested();

private:
  friend class NotesRun;

  QDateTime now() const { return services_.now(); }
  void setPhase(const Phase& phase);
  void setRecordedSeconds(double seconds);
  void setSegmentStarted(std::optional<QDateTime> started);
  void setModelDownloadProgress(std::optional<double> progress);
  // The phase of the open session, or idle.
  Phase sessionPhase() const;
  bool phaseShowsSession() const;
  void startNextRun();
  void runEnded();
  void fetchWhisperModel();
  void modelDownloadFailed(const AppError& error);

  Services services_;

  bool enabled_ = false;
  QString language_ = QStringLiteral("en-US");
  bool forceWhisper_ = false;
  QString notesFolderPath_;
  Phase phase_;
  bool whisperModelReady_ = false;
  std::optional<double> modelDownloadProgress_;
  std::shared_ptr<CancelFlag> cancelFlag_ = std::make_shared<CancelFlag>();
  Roster roster_;
  QString sessionDir_;
  std::optional<QDateTime> sessionStarted_;
  double recordedSeconds_ = 0;
  std::optional<QDateTime> segmentStarted_;
  qint64 segmentStartedSteadyMs_ = 0; // while segmentStarted_ is set

  bool sessionOpen_ = false;
  bool sessionMadeItsFolder_ = false;
  // Why the session's folder could not be made: nothing of the meeting is recorded.
  std::optional<QString> sessionFolderError_;
  RecordingLosses sessionLosses_;
  struct PendingRun {
    QString dir;
    QDateTime started;
    Roster roster;
    RecordingLosses losses;
  };
  QList<PendingRun> pendingRuns_;
  // A finished run's result that the next queued run waits behind until it leaves the screen.
  std::optional<Phase> heldResult_;
  std::unique_ptr<NotesRun> run_;
  std::shared_ptr<QTemporaryFile> receivedModel_;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::MeetingNotes::Phase)
