// The controller against a recording engine table: what reaches the engine, in which order, and
// what is published and stored.
#include "app/base/person_tags.h"
#include "app/base/tests/qt_app.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/recording_engine.h"
#include "app/notes/meeting_notes.h"
#include "core/client/kp_pairing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <cerrno>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace orvane {
namespace {

using testing::RecordingEngine;
using testing::RecordingNotes;

kp_peer_info peerInfo(uint32_t id, const char* name, uint32_t state = 3) {
  kp_peer_info p{};
  p.peer_id = id;
  std::strncpy(p.name, name, sizeof p.name - 1);
  std::memset(p.device_id, static_cast<int>(id), sizeof p.device_id);
  p.state = state;
  p.gain = 1.0f;
  p.battery = -1.0f;
  return p;
}

QByteArray deviceId(char fill) { return QByteArray(32, fill); }

class ControllerTest : public ::testing::Test {
protected:
  std::unique_ptr<EngineController> make(bool notesEnabled = false) {
    return std::make_unique<EngineController>(
        engine_.api(), defaults_, std::make_unique<RecordingNotes>(engine_.calls, notesEnabled));
  }
  // A controller whose construction calls are already out of the log.
  std::unique_ptr<EngineController> makeQuiet(bool notesEnabled = false) {
    auto c = make(notesEnabled);
    engine_.calls.clear();
    return c;
  }
  QString storePath() const { return dir_.path() + "/defaults.dat"; }

  QTemporaryDir dir_;
  UserDefaults defaults_{storePath()};
  RecordingEngine engine_;
};

// Settings --------------------------------------------------------------------------------------

TEST_F(ControllerTest, EmptyDefaultsGiveTheDefaultSettingsAndConstructionWritesNothing) {
  auto c = make();
  EXPECT_EQ(c->settings().speakerPipeUID(), "nl.vardmoor.orvane.speaker");
  EXPECT_EQ(c->settings().micPipeUID(), "nl.vardmoor.orvane.microphone");
  EXPECT_EQ(c->settings().roomOutputUID(), "");
  EXPECT_FALSE(c->settings().autoApprove());
  EXPECT_EQ(c->settings().pairingKey().size(), 22);
  EXPECT_TRUE(
      QRegularExpression("^[a-z]+(-[a-z]+)+$").match(c->settings().pairingKey()).hasMatch());
  EXPECT_EQ(c->settings().configuredPort(), 7443);
  EXPECT_TRUE(c->settings().automix());
  EXPECT_TRUE(c->settings().rememberDevices());
  EXPECT_FALSE(QFile::exists(storePath()));
  EXPECT_EQ(engine_.calls, (QStringList{"create"}));
}

TEST_F(ControllerTest, EachSettingReadsOnlyAValueOfItsOwnType) {
  const QVariant absent;
  const QVariant list = QVariantList{1, 2};
  const struct {
    const char* key;
    const char* property;
    QVariant stored;
    QVariant expected;
  } rows[] = {
      {"speakerPipeUID", "speakerPipeUID", absent, "nl.vardmoor.orvane.speaker"},
      {"speakerPipeUID", "speakerPipeUID", "usb-1", "usb-1"},
      {"speakerPipeUID", "speakerPipeUID", true, "nl.vardmoor.orvane.speaker"},
      {"speakerPipeUID", "speakerPipeUID", 9000, "9000"},
      {"speakerPipeUID", "speakerPipeUID", list, "nl.vardmoor.orvane.speaker"},
      {"roomOutputUID", "roomOutputUID", absent, ""},
      {"roomOutputUID", "roomOutputUID", "room-1", "room-1"},
      {"roomOutputUID", "roomOutputUID", true, ""},
      {"roomOutputUID", "roomOutputUID", 7, "7"},
      {"roomOutputUID", "roomOutputUID", list, ""},
      {"micPipeUID", "micPipeUID", absent, "nl.vardmoor.orvane.microphone"},
      {"micPipeUID", "micPipeUID", "usb-2", "usb-2"},
      {"micPipeUID", "micPipeUID", false, "nl.vardmoor.orvane.microphone"},
      {"micPipeUID", "micPipeUID", 12, "12"},
      {"micPipeUID", "micPipeUID", list, "nl.vardmoor.orvane.microphone"},
      {"autoApprove", "autoApprove", absent, false},
      {"autoApprove", "autoApprove", "true", false},
      {"autoApprove", "autoApprove", true, true},
      {"autoApprove", "autoApprove", 1, true},
      {"autoApprove", "autoApprove", 9000, false},
      {"autoApprove", "autoApprove", list, false},
      {"pairingKey", "pairingKey", absent, EngineSettings::defaultPairingKey()},
      {"pairingKey", "pairingKey", "our-own-code", "our-own-code"},
      {"pairingKey", "pairingKey", true, EngineSettings::defaultPairingKey()},
      {"pairingKey", "pairingKey", 1234, "1234"},
      {"pairingKey", "pairingKey", list, EngineSettings::defaultPairingKey()},
      {"port", "configuredPort", absent, 7443},
      {"port", "configuredPort", "9000", 7443},
      {"port", "configuredPort", true, 7443},
      {"port", "configuredPort", 9000, 9000},
      {"port", "configuredPort", list, 7443},
      {"configuredPort", "configuredPort", 9000, 7443},
      {"automix", "automix", absent, true},
      {"automix", "automix", "no", true},
      {"automix", "automix", false, false},
      {"automix", "automix", 0, false},
      {"automix", "automix", list, true},
      {"rememberDevices", "rememberDevices", absent, true},
      {"rememberDevices", "rememberDevices", "off", true},
      {"rememberDevices", "rememberDevices", false, false},
      {"rememberDevices", "rememberDevices", 0, false},
      {"rememberDevices", "rememberDevices", list, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " = " + r.stored.toString().toStdString());
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + "/d.dat");
    if (r.stored.isValid()) defaults.setValue(r.key, r.stored);
    EngineController c(engine_.api(), defaults,
                       std::make_unique<RecordingNotes>(engine_.calls, false));
    const QVariant got = c.settings().property(r.property);
    if (r.expected.typeId() == QMetaType::Int) {
      EXPECT_EQ(got.toLongLong(), r.expected.toLongLong());
    } else if (r.expected.typeId() == QMetaType::Bool) {
      EXPECT_EQ(got.toBool(), r.expected.toBool());
    } else {
      EXPECT_EQ(got.toString(), r.expected.toString());
    }
    EXPECT_EQ(UserDefaults(dir.path() + "/d.dat").value(r.key), r.stored); // reading wrote nothing
  }
}

TEST_F(ControllerTest, EveryAssignmentStoresItsValueWithItsTypeUnderItsKeyAndNotifies) {
  auto c = make();
  QSignalSpy portChanged(&c->settings(), &EngineSettings::configuredPortChanged);
  c->settings().setConfiguredPort(9000);
  c->settings().setConfiguredPort(9000);
  EXPECT_EQ(portChanged.count(), 2);
  c->settings().setAutoApprove(true);
  c->settings().setSpeakerPipeUID("usb-1");
  c->settings().setPairingKey("");
  c->settings().setAutomix(false);

  UserDefaults reread(storePath());
  EXPECT_EQ(reread.value("port").typeId(), QMetaType::LongLong);
  EXPECT_EQ(reread.value("port").toLongLong(), 9000);
  EXPECT_FALSE(reread.contains("configuredPort"));
  EXPECT_EQ(reread.value("autoApprove").typeId(), QMetaType::Bool);
  EXPECT_EQ(reread.value("speakerPipeUID").toString(), "usb-1");
  EXPECT_TRUE(reread.contains("pairingKey"));
  EXPECT_EQ(reread.value("pairingKey").toString(), "");
  EXPECT_EQ(reread.value("automix").toBool(), false);
}

TEST_F(ControllerTest, ASettingTheStoreCannotKeepShowsAsTheLastErrorUntilAWriteStoresIt) {
  QFile blocker(dir_.path() + "/blocker"); // a file where the store's folder would be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  UserDefaults unwritable(blocker.fileName() + "/defaults.dat");
  EngineController c(engine_.api(), unwritable,
                     std::make_unique<RecordingNotes>(engine_.calls, false));
  EXPECT_FALSE(c.lastError().has_value()); // construction stores nothing

  c.settings().setConfiguredPort(9000);
  EXPECT_EQ(c.settings().configuredPort(), 9000);
  ASSERT_TRUE(c.lastError().has_value());
  EXPECT_TRUE(c.lastError()->startsWith("settings not saved: ")) << qPrintable(*c.lastError());
  EXPECT_TRUE(c.lastError()->contains(unwritable.path()));

  ASSERT_TRUE(blocker.remove());
  c.settings().setAutomix(false);
  EXPECT_FALSE(c.lastError().has_value());
  EXPECT_EQ(UserDefaults(unwritable.path()).integer("port", 0), 9000);
}

TEST_F(ControllerTest, OnlyTheOldLoopbackDeviceOfEachPipeIsReplacedOnceThePlugInIsListed) {
  const kp_audio_device own[] = {
      testing::audioDevice("nl.vardmoor.orvane.speaker", "Orvane Speaker"),
      testing::audioDevice("nl.vardmoor.orvane.microphone", "Orvane Microphone")};
  const struct {
    const char* speaker;
    const char* mic;
    bool listed;
    const char* speakerAfter;
    const char* micAfter;
  } rows[] = {
      {"LegacyLoop16ch_UID", "LegacyLoop2ch_UID", false, "LegacyLoop16ch_UID", "LegacyLoop2ch_UID"},
      {"LegacyLoop16ch_UID", "LegacyLoop2ch_UID", true, "nl.vardmoor.orvane.speaker",
       "nl.vardmoor.orvane.microphone"},
      {"LegacyLoop2ch_UID", "LegacyLoop16ch_UID", true, "LegacyLoop2ch_UID", "LegacyLoop16ch_UID"},
      {"usb-1", "LegacyLoop2ch_UID", true, "usb-1", "nl.vardmoor.orvane.microphone"},
      {"legacyloop16ch_uid", "usb-2", true, "legacyloop16ch_uid", "usb-2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.speaker) + " / " + r.mic);
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + "/d.dat");
    defaults.setValue("speakerPipeUID", QString(r.speaker));
    defaults.setValue("micPipeUID", QString(r.mic));
    RecordingEngine engine;
    EngineController c(engine.api(), defaults,
                       std::make_unique<RecordingNotes>(engine.calls, false));
    if (r.listed) {
      engine.devices.assign(std::begin(own), std::end(own));
      c.refreshDevices();
    }
    EXPECT_EQ(c.settings().speakerPipeUID(), r.speakerAfter);
    EXPECT_EQ(c.settings().micPipeUID(), r.micAfter);
    UserDefaults reread(dir.path() + "/d.dat");
    EXPECT_EQ(reread.value("speakerPipeUID").toString(), r.speakerAfter);
    EXPECT_EQ(reread.value("micPipeUID").toString(), r.micAfter);
  }
}

TEST_F(ControllerTest, TheDeviceListHoldsAtMost64DevicesAndIsPublishedOnEveryRefresh) {
  for (int i = 0; i < 70; ++i) {
    engine_.devices.push_back(
        testing::audioDevice(("uid-" + std::to_string(i)).c_str(), "Device", 0, 2));
  }
  auto c = make();
  ASSERT_EQ(c->devices().size(), 64);
  EXPECT_EQ(c->devices().front().uid, "uid-0");
  EXPECT_EQ(c->devices().back().uid, "uid-63");
  EXPECT_EQ(c->devices().front().outChannels, 2);
  QSignalSpy changed(c.get(), &EngineController::devicesChanged);
  c->refreshDevices();
  EXPECT_EQ(changed.count(), 1);
}

// Start, stop, poll -----------------------------------------------------------------------------

TEST_F(ControllerTest, TheKeyIsTheCodesUtf8BytesPaddedTo32WithTheFillerAndNeverCut) {
  const char filler = static_cast<char>(KP_PAIRING_KEY_FILLER);
  const QString forty(40, u'k');
  const struct {
    QString code;
    QByteArray key;
  } rows[] = {
      {"tenletters", QByteArray("tenletters") + QByteArray(22, filler)},
      {forty, forty.toUtf8()},
      {QString::fromUtf8("ß-ø"), QByteArray("\xc3\x9f-\xc3\xb8") + QByteArray(27, filler)},
      {"", QByteArray(32, filler)},
      {QString(32, u'x'), QByteArray(32, 'x')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code.toStdString());
    auto c = make();
    c->settings().setPairingKey(r.code);
    c->start();
    EXPECT_EQ(engine_.key, r.key);
  }
}

TEST_F(ControllerTest, ASuccessfulStartOpensASessionThenTellsTheEngineAndPolls) {
  defaults_.setValue("roomOutputUID", QString());
  engine_.name = "Orvane on desk";
  engine_.port = 7443;
  auto c = makeQuiet(/*notesEnabled=*/true);
  c->phones().remember(deviceId('\x01'));
  engine_.calls.clear();
  c->start();
  EXPECT_EQ(engine_.calls, (QStringList{"notes begin", "start", "notice 1", "approved 1"}));
  EXPECT_EQ(engine_.speakerUid, "nl.vardmoor.orvane.speaker");
  EXPECT_EQ(engine_.micUid, "nl.vardmoor.orvane.microphone");
  EXPECT_TRUE(engine_.roomUidNull);
  EXPECT_EQ(engine_.config.name, nullptr);
  EXPECT_EQ(engine_.config.port, 7443);
  EXPECT_EQ(engine_.config.max_phones, 16u);
  EXPECT_EQ(engine_.config.automix, 1);
  EXPECT_EQ(engine_.config.auto_approve, 0);
  EXPECT_EQ(engine_.captureDir, "/tmp/notes/2026-03-03-0905");
  EXPECT_TRUE(c->isRunning());
  EXPECT_EQ(c->sessionName(), "Orvane on desk");
  EXPECT_EQ(c->port(), 7443);
  EXPECT_FALSE(c->lastError().has_value());

  engine_.calls.clear();
  c->start(); // while running: nothing reaches the engine or the notes
  EXPECT_TRUE(engine_.calls.isEmpty());
}

TEST_F(ControllerTest, NotesOffAtTheStartAreReportedOffAndARoomOutputIsPassed) {
  defaults_.setValue("roomOutputUID", QString("room-1"));
  auto c = makeQuiet(/*notesEnabled=*/false);
  c->start();
  EXPECT_TRUE(engine_.calls.contains("notice 0"));
  EXPECT_FALSE(engine_.roomUidNull);
  EXPECT_EQ(engine_.roomUid, "room-1");
}

TEST_F(ControllerTest, AFailedStartShowsTheEnginesTextAndAbandonsTheSession) {
  auto c = makeQuiet();
  engine_.peers = {peerInfo(1, "Phone")};
  engine_.startResult = -1;
  engine_.startError = "speaker pipe not found: usb-9";
  c->start();
  EXPECT_EQ(engine_.calls, (QStringList{"notes begin", "start", "notes abandon"}));
  EXPECT_EQ(c->lastError(), "speaker pipe not found: usb-9");
  EXPECT_FALSE(c->isRunning());

  engine_.startResult = 0;
  c->start();
  EXPECT_FALSE(c->lastError().has_value());
  EXPECT_TRUE(c->isRunning());
}

// The window shows why a start failed in words that say what to do, naming devices by name.
TEST_F(ControllerTest, AFailedStartIsToldInWordsThatNameTheDeviceOrPort) {
  const struct {
    const char* engineText;
    const char* words;
  } rows[] = {
      {"speaker pipe not found: nl.vardmoor.orvane.speaker",
       "The speaker device \"Orvane Speaker\" is missing. Install the audio devices, or choose "
       "another meeting app speaker in Settings."},
      {"mic pipe not found: usb-9",
       "The microphone device \"usb-9\" is missing. Install the audio devices, or choose "
       "another meeting app microphone in Settings."},
      {"room output not found: desk",
       "The room speaker \"Desk Speakers\" is missing. Connect it, or set the room speaker to "
       "None in Settings."},
      {"speaker and mic pipes are the same device; one virtual device is one loopback pipe",
       "The meeting app speaker and microphone are the same device. Choose two different "
       "devices in Settings."},
      // A port nobody holds: the cause is not known, so no program is blamed.
      {"listener failed", "Orvane could not open UDP port 0 for the phones. Press Start to try "
                          "again, or choose another port in Settings."},
      {"could not create mic-pipe IOProc", "could not create mic-pipe IOProc"},
  };
  engine_.devices = {{"desk", "Desk Speakers", 0, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.engineText);
    auto c = makeQuiet();
    c->settings().setConfiguredPort(0);
    engine_.startResult = -1;
    engine_.startError = r.engineText;
    c->start();
    EXPECT_EQ(c->lastError(), r.engineText);
    EXPECT_EQ(c->startFailure(), QString::fromUtf8(r.words));
  }
}

TEST_F(ControllerTest, APortOutside16BitsOrAnOverlongCodeIsRefusedBeforeASessionOpens) {
  const struct {
    qint64 port;
    QString code;
    const char* error;
  } rows[] = {
      {65536, "code", "port 65536 is outside 0...65535"},
      {-1, "code", "port -1 is outside 0...65535"},
      {7443, QString(513, u'k'), "pairing code too long: 513 bytes, at most 512"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    auto c = makeQuiet();
    c->settings().setConfiguredPort(r.port);
    c->settings().setPairingKey(r.code);
    engine_.calls.clear();
    c->start();
    EXPECT_TRUE(engine_.calls.isEmpty()) << engine_.calls.join(", ").toStdString();
    EXPECT_EQ(c->lastError(), r.error);
    EXPECT_FALSE(c->isRunning());
  }
  auto c = makeQuiet();
  c->settings().setConfiguredPort(65535);
  c->settings().setPairingKey(QString(512, u'k'));
  c->start();
  EXPECT_TRUE(c->isRunning());
  EXPECT_EQ(engine_.config.port, 65535);
}

TEST_F(ControllerTest, ALateListenerPortIsPublishedAtTheNextTick) {
  auto c = makeQuiet();
  c->start();
  EXPECT_EQ(c->port(), 0);
  QSignalSpy portChanged(c.get(), &EngineController::portChanged);
  c->poll();
  EXPECT_EQ(portChanged.count(), 0); // unchanged: not assigned
  engine_.port = 50123;
  c->poll();
  EXPECT_EQ(c->port(), 50123);
  EXPECT_EQ(portChanged.count(), 1);
}

TEST_F(ControllerTest, EqualTicksPublishThePhonesOnceAndAnyChangedFieldPublishesAgain) {
  auto c = makeQuiet();
  c->start();
  engine_.peers = {peerInfo(1, "Ann's phone"), peerInfo(2, "Bob", 7)};
  engine_.status.speaker_active = 1;
  engine_.status.mic_peak = 0.5f;
  engine_.status.active_phones = 2;
  QSignalSpy peersChanged(&c->phones(), &PhoneList::peersChanged);
  QSignalSpy peakChanged(c.get(), &EngineController::micPeakChanged);
  engine_.calls.clear();
  c->poll();
  c->poll();
  EXPECT_EQ(peersChanged.count(), 1);
  EXPECT_EQ(peakChanged.count(), 1); // the second poll found the same level
  EXPECT_EQ(engine_.calls, (QStringList{"notes roster 2", "notes roster 2"}));
  ASSERT_EQ(c->phones().peers().size(), 2);
  EXPECT_EQ(c->phones().peers()[0].name, "Ann's phone");
  EXPECT_EQ(c->phones().peers()[0].fingerprint, deviceId('\x01'));
  EXPECT_EQ(c->phones().peers()[1].state, Peer::State::idle); // state 7 is unknown
  EXPECT_TRUE(c->speakerPipeReceiving());
  EXPECT_EQ(c->micPeak(), 0.5f);
  EXPECT_EQ(c->activePhones(), 2);

  engine_.peers[1].packets_in = 1;
  c->poll();
  EXPECT_EQ(peersChanged.count(), 2);

  engine_.peers[0].peer_id = 0; // unreadable record: skipped
  c->poll();
  ASSERT_EQ(c->phones().peers().size(), 1);
  EXPECT_EQ(c->phones().peers()[0].id, 2u);
}

// Counts every signal of the given objects, so that a test sees also the ones it did not expect.
class AllSignals {
public:
  explicit AllSignals(std::initializer_list<const QObject*> objects) {
    for (const QObject* object : objects) {
      const QMetaObject* meta = object->metaObject();
      for (int i = 0; i < meta->methodCount(); ++i) {
        if (meta->method(i).methodType() == QMetaMethod::Signal)
          spies_.push_back(std::make_unique<QSignalSpy>(object, meta->method(i)));
      }
    }
  }
  // "name xN" for each signal that came, in one line; empty when none did.
  std::string fired() const {
    std::string names;
    for (const auto& spy : spies_) {
      if (spy->count() > 0)
        names += spy->signal().toStdString() + " x" + std::to_string(spy->count()) + " ";
    }
    return names;
  }

private:
  std::vector<std::unique_ptr<QSignalSpy>> spies_;
};

// The poll runs five times a second while the engine runs: with nothing new it tells no view to
// redraw.
TEST_F(ControllerTest, PollsThatFindNothingNewNotifyNothing) {
  auto c = makeQuiet();
  engine_.port = 7443;
  c->start();
  engine_.peers = {peerInfo(1, "Ann"), peerInfo(2, "Bob", KP_PEER_AWAITING_APPROVAL)};
  engine_.status = {1, 1, 1, 0.3f, 0.4f, 5, 0, 0, 2, 16, 3, 1, 1, ENOSPC};
  c->setPeerSameRoom(1, true);
  c->poll(); // what the engine says now is new
  AllSignals signals_({c.get(), &c->settings(), &c->phones(), &c->roomCheck()});
  for (int i = 0; i < 5; ++i) c->poll();
  EXPECT_EQ(signals_.fired(), "");
}

// The engine drops a waiting phone after 30 s and it says hello again under a new id, so its
// row is held meanwhile; a phone that had stopped sending went away and is not.
TEST_F(ControllerTest, AWaitingPhoneThatLeftIsHeldOnlyWhileItWasStillHeardFrom) {
  const struct {
    double silentSeconds; // at the last poll that listed it
    std::vector<quint32> shown;
  } cases[] = {{0.4, {1, 2}}, {9.9, {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silentSeconds);
    auto controller = makeQuiet();
    controller->start();
    engine_.peers = {peerInfo(1, "Waiting", KP_PEER_AWAITING_APPROVAL), peerInfo(2, "Bob")};
    engine_.peers[0].seconds_silent = c.silentSeconds;
    controller->poll();
    engine_.peers.erase(engine_.peers.begin());
    controller->poll();
    std::vector<quint32> shown;
    for (const Peer& p : controller->phones().peers()) shown.push_back(p.id);
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(ControllerTest, StopClearsThePhonesSignalFlagsAndLevelsButKeepsCounters) {
  auto c = makeQuiet();
  c->start();
  engine_.peers = {peerInfo(1, "Phone")};
  engine_.status = {1, 1, 1, 0.3f, 0.4f, 5, 0, 0, 1, 16, 2, 0, 0, 0};
  c->poll();
  engine_.calls.clear();
  c->stop();
  EXPECT_EQ(engine_.calls, (QStringList{"stop", "notes end"}));
  EXPECT_FALSE(c->isRunning());
  EXPECT_TRUE(c->phones().peers().isEmpty());
  EXPECT_FALSE(c->speakerPipeReceiving());
  EXPECT_FALSE(c->micPipeProducing());
  EXPECT_EQ(c->farPeak(), 0.0f);
  EXPECT_EQ(c->micPeak(), 0.0f);
  EXPECT_EQ(c->underruns(), 5u);
  EXPECT_EQ(c->admissionRejects(), 2u);
  EXPECT_EQ(c->sessionName(), "Desk");
}

TEST_F(ControllerTest, ThePollTimerTicksWhileRunningAndNotAfterTheStop) {
  testing::qtApp();
  auto c = makeQuiet();
  engine_.peers = {peerInfo(1, "Phone")};
  c->start();
  QSignalSpy peersChanged(&c->phones(), &PhoneList::peersChanged);
  EXPECT_TRUE(peersChanged.wait(2000));
  c->stop();
  const int rosters = static_cast<int>(engine_.calls.filter("notes roster").size());
  QTest::qWait(500);
  EXPECT_EQ(engine_.calls.filter("notes roster").size(), rosters);
}

TEST_F(ControllerTest, SameRoomMarksAreSentAtOnceAndAgainOnEveryTick) {
  auto c = makeQuiet();
  c->setPeerSameRoom(7, true);
  c->setPeerSameRoom(8, true);
  c->setPeerSameRoom(8, false);
  EXPECT_EQ(engine_.calls, (QStringList{"room_group 7 1", "room_group 8 1", "room_group 8 0"}));
  engine_.calls.clear();
  c->poll();
  EXPECT_EQ(engine_.calls.filter("room_group"), (QStringList{"room_group 7 1"}));
}

// Remembered phones -----------------------------------------------------------------------------

TEST_F(ControllerTest, TheStoredListIsCleanedOnLoadAndWrittenBackOnlyWhenSomethingWasDropped) {
  QByteArray reservedC(32, 0), reservedA(32, 0);
  for (int i = 0; i < 32; ++i) {
    reservedC[i] = static_cast<char>(0xC0 + i);
    reservedA[i] = static_cast<char>(0xA0 + i);
  }
  const QByteArray a = deviceId('a'), b = deviceId('b'), d = deviceId('d');
  const struct {
    const char* what;
    QVariant stored;
    QList<QByteArray> loaded;
    QVariant storedAfter;
  } rows[] = {
      {"reserved, valid, short",
       QVariantList{reservedC, a, QByteArray(16, 'x')},
       {a},
       QVariantList{a}},
      {"three valid", QVariantList{a, b, d}, {a, b, d}, QVariantList{a, b, d}},
      {"second reserved id", QVariantList{reservedA, b}, {b}, QVariantList{b}},
      {"not all bytes", QVariantList{a, QString("b")}, {}, QVariantList{a, QString("b")}},
      {"not a list", QVariant(a), {}, QVariant(a)},
      {"nothing", QVariant(), {}, QVariant()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + "/d.dat");
    if (r.stored.isValid()) defaults.setValue("approvedFingerprints", r.stored);
    EngineController c(engine_.api(), defaults,
                       std::make_unique<RecordingNotes>(engine_.calls, false));
    EXPECT_EQ(c.phones().remembered(), r.loaded);
    EXPECT_EQ(UserDefaults(dir.path() + "/d.dat").value("approvedFingerprints"), r.storedAfter);
  }
}

TEST_F(ControllerTest, ApprovingRemembersOnceAndOnlyWithRememberingOn) {
  auto c = makeQuiet();
  Peer p;
  p.id = 4;
  p.fingerprint = deviceId('p');
  QSignalSpy changed(&c->phones(), &PhoneList::rememberedChanged);
  c->approvePeer(p);
  c->approvePeer(p);
  EXPECT_EQ(engine_.calls, (QStringList{"approve 4", "approved 1", "approve 4"}));
  EXPECT_EQ(c->phones().remembered(), (QList<QByteArray>{p.fingerprint}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(engine_.approvedIds, p.fingerprint);

  c->settings().setRememberDevices(false);
  EXPECT_TRUE(engine_.approvedNull);
  EXPECT_EQ(engine_.approvedCount, 0u);
  EXPECT_EQ(c->phones().remembered().size(), 1); // the stored list stays
  Peer q = p;
  q.fingerprint = deviceId('q');
  c->approvePeer(q);
  EXPECT_EQ(c->phones().remembered().size(), 1);
  c->settings().setRememberDevices(true);
  EXPECT_EQ(engine_.approvedCount, 1u);

  Peer shortId = p;
  shortId.fingerprint = QByteArray(16, 's');
  c->approvePeer(shortId);
  EXPECT_EQ(c->phones().remembered().size(), 1);
}

TEST_F(ControllerTest, RejectingForgetsAndAlwaysRewritesAndResends) {
  auto c = makeQuiet();
  c->phones().remember(deviceId('a'));
  c->phones().remember(deviceId('b'));
  Peer p;
  p.id = 2;
  p.fingerprint = deviceId('a');
  engine_.calls.clear();
  c->rejectPeer(p);
  EXPECT_EQ(engine_.calls, (QStringList{"reject 2", "approved 1"}));
  EXPECT_EQ(c->phones().remembered(), (QList<QByteArray>{deviceId('b')}));
  EXPECT_EQ(UserDefaults(storePath()).value("approvedFingerprints").toList().size(), 1);

  defaults_.remove("approvedFingerprints");
  p.fingerprint = deviceId('z'); // unknown: the list is still stored and sent
  c->rejectPeer(p);
  EXPECT_EQ(UserDefaults(storePath()).value("approvedFingerprints").toList().size(), 1);
  EXPECT_EQ(engine_.calls.last(), "approved 1");

  c->forgetAll();
  EXPECT_TRUE(c->phones().remembered().isEmpty());
  EXPECT_TRUE(engine_.approvedNull);
  EXPECT_TRUE(UserDefaults(storePath()).value("approvedFingerprints").toList().isEmpty());
}

// Room check ------------------------------------------------------------------------------------

TEST_F(ControllerTest, ARefusedRoomCheckExplainsWhy) {
  engine_.devices = {testing::audioDevice("room-1", "Desk Speakers", 0, 2)};
  engine_.roomCheckStarts = false;
  const struct {
    const char* room;
    QString error;
  } rows[] = {
      {"", QString::fromUtf8("Choose a room speaker in Settings first — there is nothing for the "
                             "check to play through.")},
      {"room-1", "Desk Speakers was chosen after this meeting started, so it isn't open yet. "
                 "Press Stop and Start to use it."},
      {"room-9", "the room speaker was chosen after this meeting started, so it isn't open yet. "
                 "Press Stop and Start to use it."},
  };
  for (const auto& r : rows) {
    auto c = makeQuiet();
    c->settings().setRoomOutputUID(r.room);
    c->roomCheck().start();
    EXPECT_EQ(c->roomCheck().error(), r.error);
    EXPECT_FALSE(c->roomCheck().running());
  }
}

TEST_F(ControllerTest, ARoomCheckPollsUntilTheEngineIsDoneThenPublishesItsResults) {
  testing::qtApp();
  auto c = makeQuiet();
  kp_room_check heard{};
  heard.peer_id = 3;
  std::strcpy(heard.name, "Ann");
  heard.peak = 0.25;
  heard.heard = true;
  engine_.roomResults = {heard};
  engine_.roomCheckPollsLeft = 2;
  c->roomCheck().start();
  EXPECT_TRUE(c->roomCheck().running());
  c->roomCheck().start(); // a second one while the first runs: nothing
  EXPECT_EQ(engine_.calls.filter("room_check").size(), 1);
  QSignalSpy done(&c->roomCheck(), &RoomCheck::runningChanged);
  ASSERT_TRUE(done.wait(3000));
  EXPECT_FALSE(c->roomCheck().running());
  ASSERT_EQ(c->roomCheck().results().size(), 1);
  EXPECT_EQ(c->roomCheck().results()[0], (RoomCheck::Result{3, "Ann", 0.25, true}));

  engine_.roomCheckStarts = false;
  c->roomCheck().start(); // the next attempt replaces the old results
  EXPECT_TRUE(c->roomCheck().results().isEmpty());
}

TEST_F(ControllerTest, TheNotesSwitchTellsTheEngineFirstThenTheNotes) {
  auto c = makeQuiet();
  c->setNotesCapturing(true);
  c->setNotesCapturing(false);
  EXPECT_EQ(engine_.calls,
            (QStringList{"notice 1", "notes capturing 1", "notice 0", "notes capturing 0"}));
}

// A settings change not on disk stays on screen through a Start, and a write by any other part
// of the application (person names, notes settings) shows the same way.
TEST_F(ControllerTest, SettingsNotSavedStayUntilOnDiskWhoeverWroteThem) {
  qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.path() + "/data"));
  qputenv("XDG_DOCUMENTS_DIR", QFile::encodeName(dir_.path() + "/documents"));
  QFile blocker(dir_.path() + "/blocker"); // a file where the store's folder would be
  const struct {
    const char* name;
    std::function<void(UserDefaults&, EngineController&)> write; // a change to store
  } writers[] = {
      {"the controller",
       [](UserDefaults&, EngineController& c) { c.settings().setConfiguredPort(9000); }},
      {"a person's name",
       [](UserDefaults& d, EngineController&) { PersonTags(d).setName("Ana", deviceId('\x0a')); }},
      {"a notes setting",
       [](UserDefaults& d, EngineController&) {
         UserDefaults::setStandardForTesting(&d);
         MeetingNotes(MeetingNotes::Services{}).setLanguage("de-DE");
         UserDefaults::setStandardForTesting(nullptr);
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    UserDefaults unwritable(blocker.fileName() + "/defaults.dat");
    EngineController c(engine_.api(), unwritable,
                       std::make_unique<RecordingNotes>(engine_.calls, false));
    w.write(unwritable, c);
    ASSERT_TRUE(c.lastError().has_value());
    EXPECT_TRUE(c.lastError()->startsWith("settings not saved: ")) << qPrintable(*c.lastError());
    c.start();
    EXPECT_TRUE(c.isRunning());
    ASSERT_TRUE(c.lastError().has_value()) << "a Start cleared an error that still holds";
    EXPECT_TRUE(c.lastError()->startsWith("settings not saved: "));
    c.stop();

    ASSERT_TRUE(blocker.remove());
    w.write(unwritable, c);
    EXPECT_FALSE(c.lastError().has_value());
    EXPECT_TRUE(QFile::exists(unwritable.path()));
    QDir(dir_.path() + "/blocker").removeRecursively();
  }
}

// A full disk while the engine runs shows at the next poll and goes once writes work again;
// at the stop the notes hear which phones lost how much.
TEST_F(ControllerTest, RecordingsNotBeingSavedShowWhileItLastsAndTheLossesReachTheNotes) {
  auto c = makeQuiet();
  QSignalSpy changed(c.get(), &EngineController::recordingFailureChanged);
  c->start();
  c->poll();
  EXPECT_EQ(c->recordingFailure(), "");
  engine_.status.recording_failing = 1;
  engine_.status.recording_error = ENOSPC;
  engine_.status.recording_failures = 3;
  c->poll();
  EXPECT_EQ(c->recordingFailure(), "Recordings are not being saved: No space left on device");
  c->poll();
  engine_.status.recording_failing = 0;
  c->poll();
  EXPECT_EQ(c->recordingFailure(), "");
  EXPECT_EQ(changed.count(), 2);

  engine_.recordingLosses = {{10, 4.0}, {2, 0.25}};
  engine_.calls.clear();
  c->stop();
  EXPECT_EQ(engine_.calls, (QStringList{"stop", "notes losses 2:0.25 10:4", "notes end"}));
}

TEST_F(ControllerTest, SettingsThatCouldNotBeReadAreNamedForTheWindow) {
  QFile damaged(storePath());
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write("damaged");
  damaged.close();
  UserDefaults store(storePath());
  EngineController c(engine_.api(), store, std::make_unique<RecordingNotes>(engine_.calls, false));
  EXPECT_TRUE(c.settings().readFailure().contains(storePath()))
      << qPrintable(c.settings().readFailure());
  EXPECT_EQ(make()->settings().readFailure(), "");
}

// Marks each text of the controller's translation context, so a test sees which ones went
// through tr().
class MarkingTranslator : public QTranslator {
public:
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QByteArrayView(context) != "ControllerTexts") return {};
    return u'[' + QString::fromUtf8(source) + u']';
  }
};

TEST_F(ControllerTest, TheTextsTheWindowShowsGoThroughTheTranslator) {
  testing::qtApp();
  MarkingTranslator translator;
  QCoreApplication::installTranslator(&translator);
  QFile damaged(dir_.path() + "/damaged.dat");
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write("damaged");
  damaged.close();
  UserDefaults store(damaged.fileName());
  EngineController c(engine_.api(), store, std::make_unique<RecordingNotes>(engine_.calls, false));
  c.settings().setConfiguredPort(65536);
  c.start();
  QStringList texts{c.lastErrorText(), c.startFailureText(), c.settings().readFailure()};
  c.settings().setConfiguredPort(7443);
  engine_.roomCheckStarts = false;
  c.roomCheck().start();
  engine_.status.recording_failing = 1;
  engine_.status.recording_error = ENOSPC;
  c.poll();
  texts << c.roomCheck().errorText() << c.recordingFailure();
  QCoreApplication::removeTranslator(&translator);
  for (const QString& text : texts)
    EXPECT_TRUE(text.startsWith(u'[') && text.endsWith(u']')) << qPrintable(text);
}

TEST_F(ControllerTest, DestroyingTheControllerDestroysTheHandle) {
  make().reset();
  EXPECT_EQ(engine_.calls.last(), "destroy");
}

} // namespace
} // namespace orvane
