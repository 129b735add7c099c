// The controller on the real engine: the plug-in's pipes in the stand-in audio server, the
// listener on a system-chosen port, and a real phone client over DTLS on 127.0.0.1.
#include "app/base/tests/qt_app.h"
#include "app/base/tests/small_disk.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/notes/meeting_notes.h"
#include "app/ui/status_diagnosis.h"
#include "core/client/kp_client.h"
#include "core/client/kp_pairing.h"
#include "platform/audio/hardware.h"
#include "platform/audio/testing.h"
#include "testing/test_threads.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

struct ClientDeleter {
  void operator()(kp_client* c) const { kp_client_destroy(c); }
};
using Client = std::unique_ptr<kp_client, ClientDeleter>;

// The phone's capture thread: a quiet tone, 10 ms at a time, as a phone's microphone would.
class PhoneMic {
public:
  explicit PhoneMic(kp_client* c)
      : thread_([this, c] {
          std::vector<float> block(480);
          double phase = 0;
          while (!stop_) {
            for (float& v : block) {
              v = 0.1f * static_cast<float>(std::sin(phase));
              phase += 2.0 * M_PI * 440.0 / 48000.0;
            }
            kp_client_push_mic(c, block.data(), block.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~PhoneMic() {
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RealEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::qtApp();
    // Every folder of the application in the temporary one, before anything reads them.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME"}) {
      qputenv(variable, (dir_.path() + "/" + variable).toUtf8());
    }
    UserDefaults::setStandardForTesting(&defaults_);
    server_ = std::make_unique<hal::testing::AudioServerWithDriver>();
  }
  void TearDown() override {
    controller_.reset();
    server_.reset();
    UserDefaults::setStandardForTesting(nullptr);
  }

  std::unique_ptr<EngineController> makeController() {
    auto e = std::make_unique<EngineController>(EngineApi::real(), defaults_,
                                                std::make_unique<MeetingNotes>());
    e->settings().setConfiguredPort(0);
    return e;
  }

  // Starts the engine and waits for its listener's port.
  void start() {
    controller_->start();
    ASSERT_TRUE(controller_->isRunning()) << controller_->lastErrorText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_->port() != 0; }, kp::test::kNoDeadlineMs));
  }

  // A phone with the given device id, connected with the engine's pairing code padded alike.
  Client connectPhone(char idFill, const char* name) {
    Client c(kp_client_create(0, 0, 0));
    const QByteArray id(32, idFill);
    kp_client_set_device_id(c.get(), reinterpret_cast<const uint8_t*>(id.constData()));
    QByteArray key = controller_->settings().pairingKey().toUtf8();
    key.append(KP_PAIRING_KEY_MIN_LEN - key.size(), static_cast<char>(KP_PAIRING_KEY_FILLER));
    char error[256] = {};
    const int rc =
        kp_client_connect_address(c.get(), "127.0.0.1", controller_->port(),
                                  reinterpret_cast<const uint8_t*>(key.constData()),
                                  static_cast<size_t>(key.size()), name, error, sizeof error);
    EXPECT_EQ(rc, 0) << error;
    return c;
  }

  // Waits for the poll to list one phone in `state`.
  const Peer* waitForPhone(Peer::State state) {
    const bool seen = QTest::qWaitFor(
        [&] {
          return controller_->phones().peers().size() == 1 &&
                 controller_->phones().peers()[0].state == state;
        },
        kp::test::kNoDeadlineMs);
    return seen ? &controller_->phones().peers()[0] : nullptr;
  }

  QTemporaryDir dir_;
  UserDefaults defaults_{dir_.path() + "/defaults.dat"};
  std::unique_ptr<hal::testing::AudioServerWithDriver> server_;
  std::unique_ptr<EngineController> controller_;
};

TEST_F(RealEngineTest, AnApprovedPhoneIsRememberedAndAdmittedWithoutAskingAfterARestart) {
  controller_ = makeController();
  ASSERT_EQ(controller_->settings().pairingKey(), EngineSettings::defaultPairingKey());
  start();
  EXPECT_FALSE(controller_->sessionName().isEmpty());
  {
    Client phone = connectPhone('\x5a', "Ann's phone");
    const Peer* waiting = waitForPhone(Peer::State::awaitingApproval);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->name, "Ann's phone");
    EXPECT_EQ(waiting->fingerprint, QByteArray(32, '\x5a'));
    controller_->approvePeer(*waiting);
    EXPECT_EQ(controller_->phones().remembered(), (QList<QByteArray>{QByteArray(32, '\x5a')}));
    ASSERT_NE(waitForPhone(Peer::State::active), nullptr);
  }
  controller_->stop();
  EXPECT_TRUE(controller_->phones().peers().isEmpty());

  // A new controller, as after a relaunch: the stored id reaches the engine at the start.
  controller_ = makeController();
  EXPECT_EQ(controller_->phones().remembered().size(), 1);
  start();
  Client phone = connectPhone('\x5a', "Ann's phone");
  const Peer* admitted = waitForPhone(Peer::State::active);
  ASSERT_NE(admitted, nullptr);
  EXPECT_TRUE(admitted->approved);

  controller_->rejectPeer(*admitted);
  EXPECT_TRUE(controller_->phones().remembered().isEmpty());
  EXPECT_TRUE(
      UserDefaults(dir_.path() + "/defaults.dat").value("approvedFingerprints").toList().isEmpty());
  controller_->stop();
}

// A phone killed while it waits for approval, then allowed: at once, or once the engine says it
// has stopped answering. It is never shown in the meeting, is remembered only if it was let in,
// and leaves the list.
TEST_F(RealEngineTest, APhoneKilledWhileItWaitsIsNeverShownInTheMeetingAndLeaves) {
  for (const bool allowAtOnce : {true, false}) {
    SCOPED_TRACE(allowAtOnce ? "allowed at once" : "allowed once it stopped answering");
    controller_ = makeController();
    controller_->settings().setRememberDevices(true);
    start();
    QProcess phone;
    phone.start(QStringLiteral(ORVANE_TEST_PHONE),
                {QString::number(controller_->port()),
                 allowAtOnce ? QStringLiteral("0x61") : QStringLiteral("0x62"),
                 QStringLiteral("Dee"), controller_->settings().pairingKey()});
    ASSERT_TRUE(phone.waitForReadyRead(-1)) << phone.readAllStandardError().toStdString();
    ASSERT_EQ(phone.readLine().trimmed(), "connected");
    ASSERT_NE(waitForPhone(Peer::State::awaitingApproval), nullptr);
    const Peer dee = controller_->phones().peers()[0];

    bool everInTheMeeting = false;
    const QMetaObject::Connection watch =
        QObject::connect(&controller_->phones(), &PhoneList::peersChanged, [&] {
          for (const Peer& p : controller_->phones().peers())
            everInTheMeeting = everInTheMeeting || p.present();
        });
    phone.kill();
    ASSERT_TRUE(phone.waitForFinished(-1));
    if (!allowAtOnce) {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            const QList<Peer>& peers = controller_->phones().peers();
            return !peers.isEmpty() && peers[0].silent;
          },
          kp::test::kNoDeadlineMs));
      EXPECT_FALSE(controller_->phones().peers()[0].waiting());
    }
    controller_->approvePeer(dee);
    if (!allowAtOnce) {
      EXPECT_FALSE(controller_->phones().remembered().contains(dee.fingerprint));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_->phones().peers().isEmpty(); },
                                kp::test::kNoDeadlineMs));
    EXPECT_FALSE(everInTheMeeting);
    QObject::disconnect(watch);
    controller_->stop();
  }
}

// Two real phones waiting for approval: the status card counts them as phones, not as none.
TEST_F(RealEngineTest, TheStatusCountsTwoWaitingPhonesAsPhones) {
  controller_ = makeController();
  start();
  Client ann = connectPhone('\x71', "Ann");
  Client bob = connectPhone('\x72', "Bob");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QList<Peer>& peers = controller_->phones().peers();
        return peers.size() == 2 && peers[0].waiting() && peers[1].waiting();
      },
      kp::test::kNoDeadlineMs));
  EXPECT_EQ(statusDiagnosis(*controller_).title, "2 phones want to join");
  controller_->approvePeer(controller_->phones().peers()[0]);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return statusDiagnosis(*controller_).title != "2 phones want to join"; },
      kp::test::kNoDeadlineMs));
  EXPECT_NE(statusDiagnosis(*controller_).title, "No phones connected");
  controller_->stop();
}

TEST_F(RealEngineTest, AStartOnAMissingPipeSaysWhichAndLeavesNoSession) {
  controller_ = makeController();
  controller_->settings().setSpeakerPipeUID("no.such.device");
  controller_->start();
  EXPECT_FALSE(controller_->isRunning());
  EXPECT_EQ(controller_->lastError(), controller_->startFailure());
  EXPECT_EQ(controller_->startFailure(),
            QStringLiteral("The speaker device \"no.such.device\" is missing. Install the audio "
                           "devices, or choose another meeting app speaker in Settings."));
  EXPECT_FALSE(controller_->notes()->sessionOpen());
}

// Another program holds the UDP port: the start fails, and says which port and why, the same
// in the main window and under Settings' last error.
TEST_F(RealEngineTest, AStartOnAPortAnotherProgramHoldsNamesThePortAndTheCause) {
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const quint16 port = ntohs(at.sin_port);

  controller_ = makeController();
  controller_->settings().setConfiguredPort(port);
  controller_->start();
  EXPECT_FALSE(controller_->isRunning());
  EXPECT_EQ(controller_->startFailure(),
            QStringLiteral("UDP port %1 is taken by another program. Quit that program, or "
                           "choose another port in Settings.")
                .arg(port));
  EXPECT_EQ(controller_->lastError(), controller_->startFailure());

  ::close(other);
  start();
  EXPECT_FALSE(controller_->startFailure().has_value());
  controller_->stop();
}

TEST_F(RealEngineTest, TheRoomCheckNeedsAnOpenRoomOutputAndReportsThePhones) {
  hal::SimulatedDevice room;
  room.uid = "test.room.speaker";
  room.name = "Desk Speakers";
  room.output_channels = 2;
  const AudioObjectID roomId = hal::add_simulated_device(room);
  controller_ = makeController();
  controller_->refreshDevices();

  start();
  controller_->roomCheck().start();
  EXPECT_EQ(controller_->roomCheck().error(),
            QString::fromUtf8("Choose a room speaker in Settings first — there is nothing for "
                              "the check to play through."));
  controller_->settings().setRoomOutputUID(
      "test.room.speaker"); // chosen after the start: not open yet
  controller_->roomCheck().start();
  ASSERT_TRUE(controller_->roomCheck().error().has_value());
  EXPECT_TRUE(
      controller_->roomCheck().error()->startsWith("Desk Speakers was chosen after this meeting"));
  controller_->stop();

  start();
  Client phone = connectPhone('\x33', "Bob");
  PhoneMic mic(phone.get());
  ASSERT_NE(waitForPhone(Peer::State::awaitingApproval), nullptr);
  controller_->approvePeer(controller_->phones().peers()[0]);
  ASSERT_NE(waitForPhone(Peer::State::active), nullptr);
  controller_->roomCheck().start();
  EXPECT_FALSE(controller_->roomCheck().error().has_value());
  EXPECT_TRUE(controller_->roomCheck().running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_->roomCheck().running(); },
                              kp::test::kNoDeadlineMs));
  ASSERT_EQ(controller_->roomCheck().results().size(), 1);
  EXPECT_EQ(controller_->roomCheck().results()[0].name, "Bob");
  controller_->stop();
  hal::remove_simulated_device(roomId);
}

// A mount namespace is a thread's: the engine keeps threads from one test to the next, and
// one made before the namespace would look for the notes folder outside the small disk. A
// small disk made before any test enters the namespace for every thread to come.
class OwnMountNamespace : public ::testing::Environment {
public:
  void SetUp() override { test::SmallDisk enter; }
};
[[maybe_unused]] ::testing::Environment* const kOwnMountNamespace =
    ::testing::AddGlobalTestEnvironment(new OwnMountNamespace);

// A disk that fills while a phone is recorded: the engine's status reaches the controller at
// its poll while it lasts, goes when space returns, and the engine tells what the phone lost.
TEST_F(RealEngineTest, RecordingsNotBeingSavedShowWhileTheDiskIsFull) {
  test::SmallDisk disk(512);
  ORVANE_NEED_SMALL_DISK(disk);
  defaults_.setValue("notesEnabled", true);
  defaults_.setValue("notesFolder", disk.path());
  defaults_.setValue("autoApprove", true);
  controller_ = makeController();
  start();
  Client phone = connectPhone('\x44', "Cleo");
  PhoneMic mic(phone.get());
  ASSERT_NE(waitForPhone(Peer::State::active), nullptr);
  const QString session = controller_->notes()->sessionDir();
  auto recorded = [&] {
    const QStringList names = QDir(session).entryList({"stream-*.wav"}, QDir::Files);
    return names.isEmpty() ? 0 : QFileInfo(QDir(session).filePath(names[0])).size();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return recorded() > 16000; }, kp::test::kNoDeadlineMs));
  EXPECT_EQ(controller_->recordingFailure(), "");

  disk.fill();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_->recordingFailure().isEmpty(); },
                              kp::test::kNoDeadlineMs));
  EXPECT_EQ(controller_->recordingFailure(),
            "Recordings are not being saved: No space left on device");
  disk.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller_->recordingFailure().isEmpty(); },
                              kp::test::kNoDeadlineMs));
  controller_->stop();

  kp_recording_loss losses[4] = {};
  ASSERT_EQ(kp_engine_recording_losses(controller_->handle(), losses, 4), 1u);
  EXPECT_GT(losses[0].lost_seconds, 0.0);
}

} // namespace
} // namespace orvane
