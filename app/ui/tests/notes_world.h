// Real meeting notes for view tests, kept away from the user's files: temporary data,
// documents and configuration folders and settings store, a clock the test moves, and a speech
// recogniser that answers only when the test says so, so a pipeline can be held mid-way.
#pragma once

#include "app/base/user_defaults.h"
#include "app/notes/language_model.h"
#include "app/notes/meeting_notes.h"
#include "app/notes/speech_recognizer.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

namespace orvane::test {

class HeldSpeech : public SpeechRecognizer {
public:
  bool isSupported() const override { return true; }
  void recognize(const QString&, const QString&, std::function<void(Outcome)> done) override {
    pending_ = std::move(done);
  }
  bool waiting() const { return static_cast<bool>(pending_); }
  void answer(const QString& text) {
    auto done = std::move(pending_);
    pending_ = {};
    done(Outcome{{Result{1.0, text}}, std::nullopt});
  }

private:
  std::function<void(Outcome)> pending_;
};

class HeldLanguageModel : public LanguageModel {
public:
  bool isSupported() const override { return true; }
  bool isAvailable() const override { return true; }
  void respond(const QString&, const QString&,
               std::function<void(std::variant<QString, AppError>)> done) override {
    pending_ = std::move(done);
  }
  bool waiting() const { return static_cast<bool>(pending_); }
  void answer(const QString& text) {
    auto done = std::move(pending_);
    pending_ = {};
    done(text);
  }

private:
  std::function<void(std::variant<QString, AppError>)> pending_;
};

class NotesWorld {
public:
  NotesWorld()
      : defaults_(dir_.filePath(QStringLiteral("config/defaults.json"))),
        now_(startOfThisMinute()) {
    // HOME too: the views write paths inside it with "~".
    for (const char* name : {"XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "HOME"}) {
      saved_.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
      const QString folder =
          qstrcmp(name, "HOME") == 0 ? dir_.path() : dir_.filePath(QString::fromLatin1(name));
      qputenv(name, folder.toUtf8());
    }
    UserDefaults::setStandardForTesting(&defaults_);
  }
  ~NotesWorld() {
    UserDefaults::setStandardForTesting(nullptr);
    for (const auto& [name, value, set] : saved_) {
      if (set)
        qputenv(name, value);
      else
        qunsetenv(name);
    }
  }

  std::unique_ptr<MeetingNotes> makeNotes(QUrl modelDownloadURL = QUrl()) {
    MeetingNotes::Services services = MeetingNotes::Services::standard();
    services.now = [this] { return now_; };
    services.steadyMs = [this] { return steadyMs_; };
    services.speech = speech;
    services.languageModel = languageModel;
    if (!modelDownloadURL.isEmpty()) services.modelDownloadURL = modelDownloadURL;
    return std::make_unique<MeetingNotes>(services);
  }

  // The test clock starts near the real one, so views on the system clock agree with it.
  static QDateTime startOfThisMinute() {
    const QDateTime now = QDateTime::currentDateTime();
    return QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()));
  }
  // The name of a session folder begun at the test clock's start.
  QString firstSessionName() const { return start_.toString(QStringLiteral("yyyy-MM-dd-HHmm")); }

  UserDefaults& defaults() { return defaults_; }
  QDateTime now() const { return now_; }
  void advance(double seconds) {
    now_ = now_.addMSecs(static_cast<qint64>(seconds * 1000));
    steadyMs_ += static_cast<qint64>(seconds * 1000);
  }
  QString path(const QString& name) const { return dir_.filePath(name); }

  // A meeting with a minute of notes and `phones` capture files, ended: the pipeline then
  // waits for the speech recogniser on the first file, showing the transcribing phase.
  void endMeetingWithNotes(MeetingNotes& notes, int phones = 1) {
    notes.setEnabled(true);
    const QString session = notes.beginSession();
    advance(60);
    for (int id = 1; id <= phones; ++id) {
      QFile capture(QDir(session).filePath(QStringLiteral("stream-%1.wav").arg(id)));
      if (capture.open(QIODevice::WriteOnly)) capture.write(QByteArray(20000, '\0'));
    }
    notes.endSession();
  }

  std::shared_ptr<HeldSpeech> speech = std::make_shared<HeldSpeech>();
  std::shared_ptr<HeldLanguageModel> languageModel = std::make_shared<HeldLanguageModel>();

private:
  struct Saved {
    const char* name;
    QByteArray value;
    bool set;
  };
  QTemporaryDir dir_;
  UserDefaults defaults_;
  QDateTime now_;
  qint64 steadyMs_ = 0;
  QDateTime start_ = now_;
  QList<Saved> saved_;
};

} // namespace orvane::test
