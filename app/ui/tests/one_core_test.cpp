// The window on a machine with one core: the process is held to one CPU before Qt starts, so
// Qt sizes its shared thread pool as it would there. While a transcription is under way the
// window must still paint and answer.
#include "app/base/person_tags.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/recording_engine.h"
#include "app/notes/meeting_notes.h"
#include "app/system/driver_installer.h"
#include "app/ui/main_window.h"
#include "app/ui/tests/notes_world.h"
#include "core/transcriber/tests/test_files.h"
#include "core/transcriber/tests/tiny_model.h"
#include "core/transcriber/transcriber.h"
#include "testing/test_threads.h"

#include <QApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

namespace orvane {
namespace {

TEST(OneCore, TheWindowPaintsAndAnswersWhileWhisperWorks) {
  ASSERT_EQ(QThread::idealThreadCount(), 1) << "the process is not held to one CPU";
  test::NotesWorld world;
  world.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  testing::RecordingEngine recording;
  PersonTags tags{world.defaults()};
  EngineController controller{recording.api(), world.defaults(), world.makeNotes()};
  MeetingNotes& notes = *controller.notes();
  MainWindow window(
      controller, tags, [] { return std::nullopt; },
      new DriverInstaller(DriverInstaller::Settings{}));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kp::test::kNoDeadlineMs));
  notes.setEnabled(true);
  controller.start(); // the window as the user sees it in a meeting, with its notes banner

  const QString model = world.path(QStringLiteral("model.bin"));
  ASSERT_TRUE(kp::test::write_tiny_whisper_model(model.toStdString()));
  char message[256] = {};
  kp_transcriber* handle =
      kp_transcriber_create(QFile::encodeName(model).constData(), message, sizeof message);
  ASSERT_NE(handle, nullptr) << message;

  // The capture comes through a pipe: the transcription waits on it until it is let go.
  const QString capture = world.path(QStringLiteral("stream-1.wav"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(capture).constData(), 0600), 0);
  std::atomic<bool> released{false};
  auto release = [&] {
    if (!released.exchange(true))
      std::ofstream(capture.toStdString(), std::ios::binary) << kp::test::capture_wav({}).str();
  };
  std::optional<MeetingNotes::Transcription> result;
  notes.transcribeWhisper(handle, capture, QStringLiteral("Ana"), 0, 1,
                          [&](MeetingNotes::Transcription t) { result = std::move(t); });

  // A window frozen by the transcription never gets here to let it go: the test then runs into
  // its time-out. The verdict is the order of events.
  bool answeredWhileHeld = false;
  QMetaObject::invokeMethod(
      &window, [&] { answeredWhileHeld = !released; }, Qt::QueuedConnection);
  QCoreApplication::processEvents();
  const QPixmap shot = window.grab();
  const bool paintedWhileHeld = !released;
  QDir().mkpath(QStringLiteral(ORVANE_UI_SHOTS_DIR));
  shot.save(QStringLiteral(ORVANE_UI_SHOTS_DIR "/one-core-window-while-transcribing.png"));
  EXPECT_TRUE(answeredWhileHeld) << "a queued call waited for the transcription";
  EXPECT_TRUE(paintedWhileHeld) << "painting waited for the transcription";

  release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kp::test::kNoDeadlineMs));
  ASSERT_TRUE(std::holds_alternative<AppError>(*result));
  EXPECT_EQ(std::get<AppError>(*result).description, QStringLiteral("no audio in this stream"));
  controller.stop();
  kp_transcriber_destroy(handle);
}

} // namespace
} // namespace orvane

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread of the process inherits it.
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
