// What the meeting-notes tests share: a Qt event loop, private user folders and settings for
// each test, a clock the test sets, capture files, and stand-ins for the system's recogniser
// and language model (which do not exist on this platform).
#pragma once

#include "app/base/user_defaults.h"
#include "app/notes/language_model.h"
#include "app/notes/meeting_notes.h"
#include "app/notes/speech_recognizer.h"
#include "core/transcriber/tests/test_files.h"
#include "testing/test_threads.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace orvane {
inline void PrintTo(const MeetingNotes::Phase& p, std::ostream* os) {
  *os << "Phase{" << static_cast<int>(p.kind) << ", \"" << p.speaker.toStdString() << "\", "
      << p.fraction << ", \"" << p.notesFile.toStdString() << "\", \"" << p.message.toStdString()
      << "\", \"" << p.recordings.toStdString() << "\"}";
}
} // namespace orvane

namespace orvane::test {

class FakeClock {
public:
  QDateTime now = QDateTime(QDate(2026, 3, 3), QTime(9, 5, 0));
  qint64 steadyMs = 0;
  // Time passes: both clocks move.
  void advance(double seconds) {
    stepWall(seconds);
    steadyMs += static_cast<qint64>(seconds * 1000);
  }
  // The wall clock is set, as a time sync does: the steady clock stays.
  void stepWall(double seconds) { now = now.addMSecs(static_cast<qint64>(seconds * 1000)); }
};

// Answers from a table keyed by file name, always later on the main thread, as the system does.
class FakeSpeech final : public SpeechRecognizer {
public:
  QHash<QString, Outcome> outcomes;
  std::function<void(const QString& name)> onRecognize; // runs when a stream starts
  QStringList locales;

  bool isSupported() const override { return true; }
  void recognize(const QString& file, const QString& locale,
                 std::function<void(Outcome)> done) override {
    const QString name = QFileInfo(file).fileName();
    locales << locale;
    if (onRecognize) {
      onRecognize(name);
    }
    Outcome outcome = outcomes.value(name);
    QTimer::singleShot(0, [done = std::move(done), outcome] { done(outcome); });
  }
};

class FakeLanguageModel final : public LanguageModel {
public:
  bool supported = true;
  bool available = true;
  std::variant<QString, AppError> answer = QString("## Decisions\n- none");
  QString instructions;
  QString prompt;
  int requests = 0;

  bool isSupported() const override { return supported; }
  bool isAvailable() const override { return available; }
  void respond(const QString& i, const QString& p,
               std::function<void(std::variant<QString, AppError>)> done) override {
    instructions = i;
    prompt = p;
    ++requests;
    QTimer::singleShot(0, [done = std::move(done), a = answer] { done(a); });
  }
};

// Each test gets its own user folders and settings store.
class NotesTest : public ::testing::Test {
public:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    qputenv("XDG_DATA_HOME", root_.filePath("data").toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", root_.filePath("documents").toUtf8());
    qputenv("XDG_CONFIG_HOME", root_.filePath("config").toUtf8());
    defaults_ = std::make_unique<UserDefaults>(root_.filePath("defaults.store"));
    UserDefaults::setStandardForTesting(defaults_.get());
  }
  void TearDown() override { UserDefaults::setStandardForTesting(nullptr); }

  MeetingNotes::Services services() {
    MeetingNotes::Services s = MeetingNotes::Services::standard();
    s.now = [clock = clock_] { return clock->now; };
    s.steadyMs = [clock = clock_] { return clock->steadyMs; };
    s.speech = speech_;
    s.languageModel = model_;
    return s;
  }
  std::unique_ptr<MeetingNotes> makeNotes() { return std::make_unique<MeetingNotes>(services()); }

  QString documents() const { return root_.filePath("documents/Orvane"); }
  QString appData() const { return root_.filePath("data/Orvane"); }
  QString path(const QString& relative) const { return root_.filePath(relative); }

  // No deadline but the test program's own.
  static bool waitForPipeline(const MeetingNotes& notes) {
    return QTest::qWaitFor([&] { return !notes.pipelineRunning(); }, kp::test::kNoDeadlineMs);
  }

  QTemporaryDir root_;
  std::unique_ptr<UserDefaults> defaults_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSpeech> speech_ = std::make_shared<FakeSpeech>();
  std::shared_ptr<FakeLanguageModel> model_ = std::make_shared<FakeLanguageModel>();
};

// A capture file exactly as the recorder writes it.
inline void writeWav(const QString& path, const std::vector<int16_t>& samples) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const std::string bytes = kp::test::capture_wav(samples).str();
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// One with `samples` 16-bit samples of a plain pattern.
inline void writeCapture(const QString& path, size_t samples) {
  std::vector<int16_t> values(samples);
  for (size_t i = 0; i < samples; ++i) {
    values[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  }
  writeWav(path, values);
}

inline QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace orvane::test
