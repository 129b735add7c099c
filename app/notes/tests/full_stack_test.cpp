// The whole way from a phone's microphone to the notes file: the real engine with the plug-in's
// pipes in the stand-in audio server, a real phone client over DTLS on 127.0.0.1, the notes
// switch, Stop, and the pipeline with the real whisper wrapper on what the engine recorded.
#include "app/controller/engine_controller.h"
#include "app/notes/tests/notes_test_support.h"
#include "core/client/kp_client.h"
#include "core/client/kp_pairing.h"
#include "core/transcriber/tests/tiny_model.h"
#include "platform/audio/testing.h"
#include "testing/test_threads.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace orvane::test {
namespace {

using Kind = MeetingNotes::Phase::Kind;

// The phone's capture thread: voiced syllables in the speech band, 10 ms at a time.
class PhoneVoice {
public:
  explicit PhoneVoice(kp_client* client)
      : thread_([this, client] {
          std::vector<float> block(480);
          double t = 0;
          while (!stop_) {
            for (float& v : block) {
              const double gate = std::fmod(t, 0.5) < 0.35 ? 1.0 : 0.0;
              const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
              double sample = 0;
              for (int harmonic = 1; harmonic <= 12; ++harmonic) {
                sample += std::sin(2 * M_PI * pitch * harmonic * t) / harmonic;
              }
              v = static_cast<float>(0.15 * gate * sample);
              t += 1.0 / 48000.0;
            }
            kp_client_push_mic(client, block.data(), block.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~PhoneVoice() {
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FullStack : public NotesTest {};

TEST_F(FullStack, APhonesVoiceBecomesNotesThatNameItInTheRoom) {
  auto server = std::make_unique<hal::testing::AudioServerWithDriver>();
  QDir().mkpath(appData());
  ASSERT_TRUE(kp::test::write_tiny_whisper_model((appData() + "/ggml-small.bin").toStdString()));

  MeetingNotes::Services real = services();
  real.now = [] { return QDateTime::currentDateTime(); };
  real.steadyMs = MeetingNotes::Services::standard().steadyMs;
  auto controller = std::make_unique<EngineController>(EngineApi::real(), *defaults_,
                                                       std::make_unique<MeetingNotes>(real));
  MeetingNotes& notes = *controller->notes();
  notes.setLanguage("auto"); // the random weights give text in a language of their choice
  controller->settings().setConfiguredPort(0);
  controller->settings().setAutoApprove(true);
  controller->start();
  ASSERT_TRUE(controller->isRunning()) << controller->lastErrorText().toStdString();
  ASSERT_EQ(notes.phase().kind, Kind::standby);
  const QString session = notes.sessionDir();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->port() != 0; }, kp::test::kNoDeadlineMs));

  struct ClientDeleter {
    void operator()(kp_client* c) const { kp_client_destroy(c); }
  };
  std::unique_ptr<kp_client, ClientDeleter> phone(kp_client_create(0, 0, 0));
  const QByteArray id(32, '\x5a');
  kp_client_set_device_id(phone.get(), reinterpret_cast<const uint8_t*>(id.constData()));
  QByteArray key = controller->settings().pairingKey().toUtf8();
  key.append(KP_PAIRING_KEY_MIN_LEN - key.size(), static_cast<char>(KP_PAIRING_KEY_FILLER));
  char error[256] = {};
  ASSERT_EQ(kp_client_connect_address(phone.get(), "127.0.0.1", controller->port(),
                                      reinterpret_cast<const uint8_t*>(key.constData()),
                                      static_cast<size_t>(key.size()), "Ann's phone", error,
                                      sizeof error),
            0)
      << error;
  PhoneVoice voice(phone.get());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return controller->phones().peers().size() == 1 &&
               controller->phones().peers()[0].state == Peer::State::active;
      },
      kp::test::kNoDeadlineMs));

  controller->setNotesCapturing(true);
  ASSERT_EQ(notes.phase().kind, Kind::capturing);
  // Half a second of voice on file, however long the machine takes to get there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(session + "/stream-1.wav").size() > 16444; },
                              kp::test::kNoDeadlineMs));
  controller->stop();
  EXPECT_EQ(notes.phase().kind, Kind::standby);
  ASSERT_TRUE(waitForPipeline(notes));

  const QString stream = session + "/stream-1.wav";
  EXPECT_GT(QFileInfo(stream).size(), 16444) << "the engine recorded too little";
  EXPECT_EQ(notes.phase(), MeetingNotes::Phase::done(session + "/meeting-notes.md"))
      << notes.phase().message.toStdString();
  const QString text = QString::fromUtf8(readAll(session + "/meeting-notes.md"));
  EXPECT_TRUE(text.contains("\n**In the room:** Ann's phone\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("(Whisper, auto)"));
  controller.reset();
}

} // namespace
} // namespace orvane::test
