// The two transcription engines: the system's speech recogniser and whisper.
#include "app/base/person_tags.h"
#include "app/notes/meeting_notes.h"
#include "app/notes/own_thread.h"
#include "app/notes/speech_recognizer.h"
#include "core/transcriber/transcriber.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

namespace orvane {

// Whisper is picked when the language is "auto", when it is forced, when the system recogniser is
// unsupported, or for any Dutch tag (case is ignored, so "NL-be" counts); otherwise the system
// recogniser is used.
bool MeetingNotes::usesWhisper() const {
  return language_ == u"auto" || forceWhisper_ || !services_.speech->isSupported() ||
         language_.toLower().startsWith(u"nl");
}

QString MeetingNotes::whisperLanguage(const QString& language) {
  if (language == u"auto") {
    return language;
  }
  // The language, not its first letters: "fil-PH" is Filipino and "haw" Hawaiian.
  const qsizetype cut = language.indexOf(QRegularExpression(QStringLiteral("[-_]")));
  return cut < 0 ? language : language.left(cut);
}

void MeetingNotes::transcribeSpeech(const QString& file, const QString& speaker,
                                    std::function<void(Transcription)> done) {
  // With no recogniser the stream yields an empty segment list as a success, not an error, so the
  // run carries on.
  if (!services_.speech->isSupported()) {
    done(QList<Segment>());
    return;
  }
  services_.speech->recognize(file, language_,
                              [speaker, done = std::move(done)](SpeechRecognizer::Outcome outcome) {
                                if (outcome.error) {
                                  done(*outcome.error);
                                  return;
                                }
                                QList<Segment> segments;
                                for (const SpeechRecognizer::Result& r : outcome.results) {
                                  // Results whose text is blank after trimming are dropped, so no
                                  // segment carries empty text.
                                  const QString text = PersonTags::trimBlanks(r.text);
                                  if (!text.isEmpty()) {
                                    segments.append(Segment{r.start, speaker, text});
                                  }
                                }
                                done(segments);
                              });
}

bool MeetingNotes::whisperProgressCallback(int32_t percentage, void* context) {
  // A null context means no progress box was given, so the answer is to keep going.
  if (context == nullptr) {
    return true;
  }
  return static_cast<ProgressBox*>(context)->fn(percentage);
}

bool MeetingNotes::whisperAbortCallback(void* context) {
  // Whisper is only told to abort when a flag was given and it is set; a null context never
  // aborts.
  return context != nullptr && static_cast<const CancelFlag*>(context)->value();
}

double MeetingNotes::whisperFraction(int percentage, int streamIndex, int streamCount) {
  // A count below 2 is treated as one stream. For example, 50% of stream 2 of 4 gives (0.5 + 2) /
  // 4 = 0.625, and a count of 0 turns 50% into 0.5.
  const double streams = streamCount >= 2 ? streamCount : 1;
  return (percentage / 100.0 + streamIndex) / streams;
}

void MeetingNotes::loadWhisperModel(const QString& model,
                                    std::function<void(LoadedModel, QString)> done) {
  struct Loaded {
    LoadedModel handle{nullptr, &kp_transcriber_destroy};
    QString message;
  };
  // The job copies the encoded path and the shared cancel flag, so it touches no member while it
  // runs. The flag also lets a cancel stop the load.
  auto job = [path = QFile::encodeName(model), flag = cancelFlag_] {
    Loaded loaded;
    char message[256] = {};
    loaded.handle.reset(kp_transcriber_create_abortable(path.constData(),
                                                        &MeetingNotes::whisperAbortCallback,
                                                        flag.get(), message, sizeof message));
    loaded.message = QString::fromUtf8(message);
    return loaded;
  };
  // `done` receives the handle, which is null when loading fails, together with whisper's message,
  // which stays empty if none was written.
  runOnOwnThread<Loaded>(this, std::move(job), [done = std::move(done)](Loaded loaded) {
    done(std::move(loaded.handle), loaded.message);
  });
}

void MeetingNotes::transcribeWhisper(kp_transcriber* handle, const QString& file,
                                     const QString& speaker, int streamIndex, int streamCount,
                                     std::function<void(Transcription)> done) {
  // The box is shared with the job so the raw pointer given to whisper stays valid for the whole
  // call.
  auto box = std::make_shared<ProgressBox>();
  box->fn = [self = QPointer<MeetingNotes>(this), flag = cancelFlag_, speaker, streamIndex,
             streamCount](int percentage) {
    const double overall = whisperFraction(percentage, streamIndex, streamCount);
    // The phase is only changed through a queued call on the application object. The QPointer
    // drops the report if the notes are gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, speaker, overall] {
          // A report that arrives after the run moved on leaves the phase alone.
          if (self && self->phase_.kind == Phase::Kind::transcribing) {
            self->setPhase(Phase::transcribing(speaker, overall));
          }
        },
        Qt::QueuedConnection);
    // A false answer once the run is cancelled lets whisper stop at its next progress report.
    return !flag->value();
  };

  const QByteArray path = QFile::encodeName(file);
  const QByteArray language = whisperLanguage(language_).toUtf8();
  auto job = [handle, path, language, box, speaker, flag = cancelFlag_] {
    char message[256] = {};
    kp_transcript* result = kp_transcriber_transcribe_abortable(
        handle, path.constData(), language.constData(), &MeetingNotes::whisperProgressCallback,
        box.get(), &MeetingNotes::whisperAbortCallback, flag.get(), message, sizeof message);
    // On failure, whisper's message is passed along, for example "cancelled".
    if (result == nullptr) {
      return Transcription(AppError::orvane(AppError::kWhisperFailed, QString::fromUtf8(message)));
    }
    QList<Segment> segments;
    const size_t count = kp_transcript_segment_count(result);
    for (size_t i = 0; i < count; ++i) {
      const QString text =
          PersonTags::trimBlanks(QString::fromUtf8(kp_transcript_segment_text(result, i)));
      if (!text.isEmpty()) {
        segments.append(Segment{kp_transcript_segment_start(result, i), speaker, text});
      }
    }
    // The transcript is destroyed only after every text has been copied into a QString.
    kp_transcript_destroy(result);
    return Transcription(segments);
  };
  runOnOwnThread<Transcription>(this, std::move(job), std::move(done));
}

} // namespace orvane
