// The controller against a recording engine table: what reaches the engine, in which order, and
// what is published and stored.
#include "app/base/person_tags.h"
#include "app/base/tests/qt_app.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/controller_test.h"
#include "app/notes/meeting_notes.h"
#include "core/client/kp_pairing.h"
#include "testing/test_threads.h"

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

using testing::ControllerTest;
using testing::deviceId;
using testing::peerInfo;
using testing::RecordingEngine;
using testing::RecordingNotes;

// A file sits where the store's folder would have to be, so every write to this store fails; the
// test then checks that the failure is reported and that the next write that succeeds clears it.
TEST_F(ControllerTest, ASettingTheStoreCannotKeepShowsAsTheLastErrorUntilAWriteStoresIt) {
  QFile blocker(dir_.path() + "/blocker"); // a file where the store's folder would be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The path runs through the blocker file, so the store's folder can never be created while that
  // file exists.
  UserDefaults unwritable(blocker.fileName() + "/defaults.dat");
  EngineController c(engine_.api(), unwritable,
                     std::make_unique<RecordingNotes>(engine_.calls, false));
  EXPECT_FALSE(c.lastError().has_value()); // construction stores nothing

  // The setter keeps the new value in memory even when saving fails, so the getter below still
  // answers 9000.
  c.settings().setConfiguredPort(9000);
  EXPECT_EQ(c.settings().configuredPort(), 9000);
  ASSERT_TRUE(c.lastError().has_value());
  EXPECT_TRUE(c.lastError()->startsWith("Settings could not be saved: "))
      << qPrintable(*c.lastError());
  // The message carries the store's path, so the person reading it can find the file that could
  // not be written.
  EXPECT_TRUE(c.lastError()->contains(unwritable.path()));

  // With the blocker gone, the next write can create the folder and the file.
  ASSERT_TRUE(blocker.remove());
  // Another setting is changed on purpose: the failed port must be stored by a write that was not
  // about the port.
  c.settings().setAutomix(false);
  EXPECT_FALSE(c.lastError().has_value());
  // A fresh store read from the same path still holds 9000. A successful write therefore saves
  // every value the store holds, not only the key just set.
  EXPECT_EQ(UserDefaults(unwritable.path()).integer("port", 0), 9000);
}

// Each row gives the stored speaker and microphone uids, whether the engine lists the plug-in's
// two devices, and what both settings must hold afterwards. An old uid is replaced only when it
// matches exactly, sits on its own pipe and the plug-in is listed. Swapped uids stay (third row),
// only the matching pipe changes (fourth row), and a lowercase uid does not match (fifth row).
TEST_F(ControllerTest, OnlyTheOldLoopbackDeviceOfEachPipeIsReplacedOnceThePlugInIsListed) {
  // The plug-in's two devices, listed by the fake engine only in rows that set `listed`.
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
  // Each row gets its own folder, store and engine, so a replacement stored in one row cannot show
  // up in the next.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.speaker) + " / " + r.mic);
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + "/d.dat");
    defaults.setValue("speakerPipeUID", QString(r.speaker));
    defaults.setValue("micPipeUID", QString(r.mic));
    RecordingEngine engine;
    EngineController c(engine.api(), defaults,
                       std::make_unique<RecordingNotes>(engine.calls, false));
    // Construction alone sees an empty device list. In unlisted rows the old uids must therefore
    // survive creating the controller.
    if (r.listed) {
      engine.devices.assign(std::begin(own), std::end(own));
      c.refreshDevices();
    }
    EXPECT_EQ(c.settings().speakerPipeUID(), r.speakerAfter);
    EXPECT_EQ(c.settings().micPipeUID(), r.micAfter);
    // Rereading the file shows that the replacement was written to disk, not only held in memory.
    UserDefaults reread(dir.path() + "/d.dat");
    EXPECT_EQ(reread.value("speakerPipeUID").toString(), r.speakerAfter);
    EXPECT_EQ(reread.value("micPipeUID").toString(), r.micAfter);
  }
}

// 70 devices are listed and the first 64 are kept in the engine's order: uid-0 to uid-63. The last
// six are dropped.
TEST_F(ControllerTest, TheDeviceListHoldsAtMost64DevicesAndIsPublishedOnEveryRefresh) {
  for (int i = 0; i < 70; ++i) {
    engine_.devices.push_back(
        testing::audioDevice(("uid-" + std::to_string(i)).c_str(), "Device", 0, 2));
  }
  auto c = make();
  // The list is already full straight after construction, so the controller reads the devices when
  // it is created.
  ASSERT_EQ(c->devices().size(), 64);
  EXPECT_EQ(c->devices().front().uid, "uid-0");
  EXPECT_EQ(c->devices().back().uid, "uid-63");
  EXPECT_EQ(c->devices().front().outChannels, 2);
  // The spy is made after construction, so it counts only the explicit refresh. That refresh
  // publishes even though the list did not change.
  QSignalSpy changed(c.get(), &EngineController::devicesChanged);
  c->refreshDevices();
  EXPECT_EQ(changed.count(), 1);
}

// Start, stop, poll -----------------------------------------------------------------------------

TEST_F(ControllerTest, TheKeyIsTheCodesUtf8BytesPaddedTo32WithTheFillerAndNeverCut) {
  // Worked rows: "tenletters" is 10 bytes, so 22 filler bytes bring it to 32. "ß-ø" is 5 UTF-8
  // bytes (2+1+2), so 27 fillers are added. A 40-byte code is passed whole, an empty code becomes
  // 32 fillers, and exactly 32 bytes get no filler.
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
  // Each row uses a fresh controller, and the fake engine records the key it is given at the
  // start.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code.toStdString());
    auto c = make();
    c->settings().setPairingKey(r.code);
    c->start();
    EXPECT_EQ(engine_.key, r.key);
  }
}

TEST_F(ControllerTest, ASuccessfulStartOpensASessionThenTellsTheEngineAndPolls) {
  // An empty room uid must reach the engine as a null pointer, as `roomUidNull` checks below.
  defaults_.setValue("roomOutputUID", QString());
  engine_.name = "Orvane on desk";
  engine_.port = 7443;
  auto c = makeQuiet(/*notesEnabled=*/true);
  // The phone is remembered before the start. The calls are cleared afterwards, so only what the
  // start itself sends is counted.
  c->phones().remember(deviceId('\x01'));
  engine_.calls.clear();
  c->start();
  // The notes session opens first, so that its folder can be handed to the engine as the capture
  // folder. Only after the engine has started are the notes switch and the remembered phones sent
  // to it.
  EXPECT_EQ(engine_.calls, (QStringList{"notes begin", "start", "notice 1", "approved 1"}));
  EXPECT_EQ(engine_.speakerUid, "nl.vardmoor.orvane.speaker");
  EXPECT_EQ(engine_.micUid, "nl.vardmoor.orvane.microphone");
  EXPECT_TRUE(engine_.roomUidNull);
  // No name is passed, and the session name shown is the one the fake engine reports back.
  EXPECT_EQ(engine_.config.name, nullptr);
  EXPECT_EQ(engine_.config.port, 7443);
  EXPECT_EQ(engine_.config.max_phones, 16u);
  EXPECT_EQ(engine_.config.automix, 1);
  EXPECT_EQ(engine_.config.auto_approve, 0);
  // The capture folder is the one the recording notes opened at "notes begin".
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
  // A non-empty room uid is passed as a string, unlike the null sent for an empty one.
  defaults_.setValue("roomOutputUID", QString("room-1"));
  auto c = makeQuiet(/*notesEnabled=*/false);
  c->start();
  // Notes that are off at the start are still told to the engine, as "notice 0".
  EXPECT_TRUE(engine_.calls.contains("notice 0"));
  EXPECT_FALSE(engine_.roomUidNull);
  EXPECT_EQ(engine_.roomUid, "room-1");
}

TEST_F(ControllerTest, AFailedStartShowsItsReasonInWordsAndAbandonsTheSession) {
  auto c = makeQuiet();
  engine_.peers = {peerInfo(1, "Phone")};
  engine_.startResult = -1;
  engine_.startError = "speaker pipe not found: usb-9";
  engine_.startReason = KP_START_SPEAKER_MISSING;
  c->settings().setSpeakerPipeUID("usb-9");
  c->start();
  // The notes session opened before the failed start is abandoned rather than ended.
  EXPECT_EQ(engine_.calls, (QStringList{"notes begin", "start", "notes abandon"}));
  // Settings' last error and the main window say the same.
  EXPECT_EQ(c->lastError(), "The speaker device \"usb-9\" is missing. Install the audio devices, "
                            "or choose another meeting app speaker in Settings.");
  EXPECT_EQ(c->lastError(), c->startFailure());
  EXPECT_FALSE(c->isRunning());

  // The next start that succeeds clears the earlier failure from the last error.
  engine_.startResult = 0;
  c->start();
  EXPECT_FALSE(c->lastError().has_value());
  EXPECT_TRUE(c->isRunning());
}

// Every reason the engine can give is told in words that say what to do, naming devices by
// name and the port as configured; the engine's text decides nothing, so it is given reworded.
TEST_F(ControllerTest, AFailedStartIsToldByItsReasonInWordsThatNameTheDeviceOrPort) {
  // Each engine reason maps to its own text. The room device is named by its listed name and the
  // microphone by its uid, which is not listed. The port is the configured one, and only the
  // internal-error row carries the engine's own text.
  const struct {
    uint32_t reason;
    const char* words;
  } rows[] = {
      {KP_START_MISSING_CONFIGURATION,
       "Orvane's audio engine could not be set up. Quit Orvane and open it again."},
      {KP_START_SHORT_KEY,
       "The pairing code cannot be used. Choose another pairing code in Settings."},
      {KP_START_PIPES_NOT_CHOSEN,
       "No meeting app speaker or microphone is chosen. Choose both in Settings."},
      {KP_START_SAME_DEVICE, "The meeting app speaker and microphone are the same device. Choose "
                             "two different devices in Settings."},
      {KP_START_ALREADY_RUNNING,
       "Orvane's audio engine is still running from before. Press Stop, then Start."},
      {KP_START_SPEAKER_MISSING,
       "The speaker device \"Orvane Speaker\" is missing. Install the audio devices, or choose "
       "another meeting app speaker in Settings."},
      {KP_START_MIC_MISSING,
       "The microphone device \"usb-9\" is missing. Install the audio devices, or choose "
       "another meeting app microphone in Settings."},
      {KP_START_ROOM_MISSING, "The room speaker \"Desk Speakers\" is missing. Connect it, or set "
                              "the room speaker to None in Settings."},
      {KP_START_RATE_REFUSED,
       "The meeting app speaker or microphone would not switch to the sample rate Orvane needs. "
       "Quit the other programs that use them, then press Start again."},
      {KP_START_DEVICE_REFUSED,
       "The audio server would not run the meeting app speaker, microphone or room speaker. "
       "Press Start to try again; if it keeps failing, restart the computer."},
      {KP_START_PORT_TAKEN, "UDP port 7443 is taken by another program. Quit that program, or "
                            "choose another port in Settings."},
      {KP_START_PORT_REFUSED, "Orvane is not allowed to use UDP port 7443. Choose a port from "
                              "1024 to 65535 in Settings."},
      {KP_START_LISTENER_FAILED, "Orvane could not open UDP port 7443 for the phones. Press Start "
                                 "to try again, or choose another port in Settings."},
      {KP_START_INTERNAL,
       "Orvane's audio engine could not start (a reworded message). Press Start to try again; if "
       "it keeps failing, quit Orvane and open it again."},
  };
  // Only the room device is listed, which is what lets "desk" show as its device name.
  engine_.devices = {{"desk", "Desk Speakers", 0, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reason);
    auto c = makeQuiet();
    c->settings().setConfiguredPort(7443);
    c->settings().setSpeakerPipeUID("nl.vardmoor.orvane.speaker");
    c->settings().setMicPipeUID("usb-9");
    c->settings().setRoomOutputUID("desk");
    // Every row gets the same engine text, so a row that shows it where it should not fails the
    // comparison.
    engine_.startResult = -1;
    engine_.startError = "a reworded message";
    engine_.startReason = r.reason;
    c->start();
    EXPECT_EQ(c->startFailure(), QString::fromUtf8(r.words));
    EXPECT_EQ(c->lastError(), c->startFailure());
  }
}

// Rows outside the limits: 65536 and -1 lie outside 0..65535, and a 513-byte code is over 512.
// None of these may open notes or reach the engine.
TEST_F(ControllerTest, APortOutside16BitsOrAnOverlongCodeIsRefusedBeforeASessionOpens) {
  const struct {
    qint64 port;
    QString code;
    const char* error;
  } rows[] = {
      {65536, "code",
       "Port 65536 cannot be used: a port is a number from 0 to 65535. Choose another port in "
       "Settings."},
      {-1, "code",
       "Port -1 cannot be used: a port is a number from 0 to 65535. Choose another port in "
       "Settings."},
      {7443, QString(513, u'k'),
       "The pairing code is too long: 513 bytes, at most 512. Choose a shorter code in Settings."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    auto c = makeQuiet();
    c->settings().setConfiguredPort(r.port);
    c->settings().setPairingKey(r.code);
    engine_.calls.clear();
    c->start();
    // No calls at all: the check comes before the notes session opens, so there is no session to
    // abandon.
    EXPECT_TRUE(engine_.calls.isEmpty()) << engine_.calls.join(", ").toStdString();
    EXPECT_EQ(c->lastError(), r.error);
    EXPECT_FALSE(c->isRunning());
  }
  // The boundaries themselves are accepted: port 65535, and 512 ASCII characters, which make
  // exactly 512 UTF-8 bytes.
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
  // The fake engine still reports port 0, meaning its listener has no port yet.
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
  // The second phone is given state 7, a value the controller does not know.
  engine_.peers = {peerInfo(1, "Ann's phone"), peerInfo(2, "Bob", 7)};
  engine_.status.speaker_active = 1;
  engine_.status.mic_peak = 0.5f;
  engine_.status.active_phones = 2;
  QSignalSpy peersChanged(&c->phones(), &PhoneList::peersChanged);
  QSignalSpy peakChanged(c.get(), &EngineController::micPeakChanged);
  engine_.calls.clear();
  // Two polls with identical data publish the phones and the level once each. The roster still
  // goes to the notes on every poll, as the calls below show.
  c->poll();
  c->poll();
  EXPECT_EQ(peersChanged.count(), 1);
  EXPECT_EQ(peakChanged.count(), 1); // the second poll found the same level
  EXPECT_EQ(engine_.calls, (QStringList{"notes roster 2", "notes roster 2"}));
  ASSERT_EQ(c->phones().peers().size(), 2);
  EXPECT_EQ(c->phones().peers()[0].name, "Ann's phone");
  EXPECT_EQ(c->phones().peers()[0].fingerprint, deviceId('\x01'));
  // An unknown state is read as idle rather than rejected.
  EXPECT_EQ(c->phones().peers()[1].state, Peer::State::idle); // state 7 is unknown
  EXPECT_TRUE(c->speakerPipeReceiving());
  EXPECT_EQ(c->micPeak(), 0.5f);
  EXPECT_EQ(c->activePhones(), 2);

  // A change in one counter is enough to publish the list again.
  engine_.peers[1].packets_in = 1;
  c->poll();
  EXPECT_EQ(peersChanged.count(), 2);

  // A record with peer id 0 counts as unreadable and is dropped, while the other phone stays.
  engine_.peers[0].peer_id = 0; // unreadable record: skipped
  c->poll();
  ASSERT_EQ(c->phones().peers().size(), 1);
  EXPECT_EQ(c->phones().peers()[0].id, 2u);
}

// Counts every signal of the given objects, so that a test sees also the ones it did not expect.
class AllSignals {
public:
  // Every signal in the meta-object gets a spy, including those inherited from QObject such as
  // `destroyed`. A change of any kind therefore shows up.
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
    // Each entry ends with a space, so a result that is not empty has a trailing space; only an
    // empty result is compared exactly.
    std::string names;
    for (const auto& spy : spies_) {
      if (spy->count() > 0)
        names += spy->signal().toStdString() + " x" + std::to_string(spy->count()) + " ";
    }
    return names;
  }

private:
  // Held by pointer because a QSignalSpy, being a QObject, cannot be copied or moved into the
  // vector.
  std::vector<std::unique_ptr<QSignalSpy>> spies_;
};

// The poll runs five times a second while the engine runs: with nothing new it tells no view to
// redraw.
TEST_F(ControllerTest, PollsThatFindNothingNewNotifyNothing) {
  auto c = makeQuiet();
  engine_.port = 7443;
  c->start();
  engine_.peers = {peerInfo(1, "Ann"), peerInfo(2, "Bob", KP_PEER_AWAITING_APPROVAL)};
  // The status is filled positionally with non-zero levels, counts and a recording error, so each
  // value the controller publishes has something it could wrongly publish again.
  engine_.status = {1, 1, 1, 0.3f, 0.4f, 5, 0, 0, 2, 16, 3, 1, 1, ENOSPC};
  // The same-room mark is resent on every tick, so these polls also check that the resend raises
  // no signal.
  c->setPeerSameRoom(1, true);
  c->poll(); // what the engine says now is new
  // The spies are attached only after the first poll, so they see nothing but the five polls that
  // bring no news.
  AllSignals signals_({c.get(), &c->settings(), &c->phones(), &c->roomCheck()});
  for (int i = 0; i < 5; ++i) c->poll();
  EXPECT_EQ(signals_.fired(), "");
}

TEST_F(ControllerTest, StopClearsThePhonesSignalFlagsAndLevelsButKeepsCounters) {
  auto c = makeQuiet();
  c->start();
  engine_.peers = {peerInfo(1, "Phone")};
  // The status is given non-zero counters, so the test can tell which values the stop resets and
  // which it keeps.
  engine_.status = {1, 1, 1, 0.3f, 0.4f, 5, 0, 0, 1, 16, 2, 0, 0, 0};
  c->poll();
  engine_.calls.clear();
  c->stop();
  // The engine is stopped before the notes session ends.
  EXPECT_EQ(engine_.calls, (QStringList{"stop", "notes end"}));
  EXPECT_FALSE(c->isRunning());
  EXPECT_TRUE(c->phones().peers().isEmpty());
  EXPECT_FALSE(c->speakerPipeReceiving());
  EXPECT_FALSE(c->micPipeProducing());
  EXPECT_EQ(c->farPeak(), 0.0f);
  EXPECT_EQ(c->micPeak(), 0.0f);
  // Counters and the session name survive the stop, while phones, flags and peak levels go back to
  // empty and zero.
  EXPECT_EQ(c->underruns(), 5u);
  EXPECT_EQ(c->admissionRejects(), 2u);
  EXPECT_EQ(c->sessionName(), "Desk");
}

TEST_F(ControllerTest, ThePollTimerTicksWhileRunningAndNotAfterTheStop) {
  // The poll runs on a timer, so the Qt application must exist for events to be delivered.
  testing::qtApp();
  auto c = makeQuiet();
  engine_.peers = {peerInfo(1, "Phone")};
  c->start();
  QSignalSpy peersChanged(&c->phones(), &PhoneList::peersChanged);
  // This waits for a tick of the timer itself; nothing here calls poll by hand.
  EXPECT_TRUE(peersChanged.wait(kp::test::kNoDeadlineMs));
  c->stop();
  const int rosters = static_cast<int>(engine_.calls.filter("notes roster").size());
  // At five ticks a second, 500 ms would hold about two ticks; the roster count must not grow in
  // that time.
  QTest::qWait(500);
  EXPECT_EQ(engine_.calls.filter("notes roster").size(), rosters);
}

TEST_F(ControllerTest, SameRoomMarksAreSentAtOnceAndAgainOnEveryTick) {
  auto c = makeQuiet();
  c->setPeerSameRoom(7, true);
  c->setPeerSameRoom(8, true);
  c->setPeerSameRoom(8, false);
  // Each mark reaches the engine at the moment it is set, including a mark being cleared.
  EXPECT_EQ(engine_.calls, (QStringList{"room_group 7 1", "room_group 8 1", "room_group 8 0"}));
  engine_.calls.clear();
  c->poll();
  // The tick resends only the marks still set: phone 8 was cleared, so only phone 7 is sent again.
  EXPECT_EQ(engine_.calls.filter("room_group"), (QStringList{"room_group 7 1"}));
}

TEST_F(ControllerTest, TheNotesSwitchTellsTheEngineFirstThenTheNotes) {
  auto c = makeQuiet();
  c->setNotesCapturing(true);
  c->setNotesCapturing(false);
  // For each switch the engine hears first, and only then do the notes change their capturing.
  EXPECT_EQ(engine_.calls,
            (QStringList{"notice 1", "notes capturing 1", "notice 0", "notes capturing 0"}));
}

// A settings change not on disk stays on screen through a Start, and a write by any other part
// of the application (person names, notes settings) shows the same way.
TEST_F(ControllerTest, SettingsNotSavedStayUntilOnDiskWhoeverWroteThem) {
  // Notes and person tags resolve their folders from these variables, so they write inside the
  // temporary folder.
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
         // MeetingNotes writes through the standard store. It is pointed at the unwritable store
         // for this one write and reset afterwards, so that no later code keeps using a store that
         // goes out of scope.
         UserDefaults::setStandardForTesting(&d);
         MeetingNotes(MeetingNotes::Services{}).setLanguage("de-DE");
         UserDefaults::setStandardForTesting(nullptr);
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    // The blocker is created again for each writer, because the end of every row removes it.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    UserDefaults unwritable(blocker.fileName() + "/defaults.dat");
    EngineController c(engine_.api(), unwritable,
                       std::make_unique<RecordingNotes>(engine_.calls, false));
    w.write(unwritable, c);
    ASSERT_TRUE(c.lastError().has_value());
    EXPECT_TRUE(c.lastError()->startsWith("Settings could not be saved: "))
        << qPrintable(*c.lastError());
    // A successful start must leave a save failure that still holds on screen.
    c.start();
    EXPECT_TRUE(c.isRunning());
    ASSERT_TRUE(c.lastError().has_value()) << "a Start cleared an error that still holds";
    EXPECT_TRUE(c.lastError()->startsWith("Settings could not be saved: "));
    c.stop();
    // A failed start takes the last error; what the window keeps of the failed save stays.
    engine_.startResult = -1;
    engine_.startReason = KP_START_LISTENER_FAILED;
    c.start();
    engine_.startResult = 0;
    EXPECT_EQ(c.lastError(), c.startFailure());
    EXPECT_EQ(c.settingsNotSaved(), c.settings().writeFailure());

    ASSERT_TRUE(blocker.remove());
    // The same change is written again now that it can be stored, and doing so clears what the
    // window shows.
    w.write(unwritable, c);
    EXPECT_EQ(c.settingsNotSaved(), "");
    EXPECT_TRUE(QFile::exists(unwritable.path()));
    // This removes the folder that the successful write created, so the next row can put the
    // blocker file there again.
    QDir(dir_.path() + "/blocker").removeRecursively();
  }
}

// A full disk while the engine runs shows at the next poll and goes once writes work again;
// at the stop the notes hear which phones lost how much.
TEST_F(ControllerTest, RecordingsNotBeingSavedShowWhileItLastsAndTheLossesReachTheNotes) {
  auto c = makeQuiet();
  // The spy exists before the start, so every change of the recording failure is counted.
  QSignalSpy changed(c.get(), &EngineController::recordingFailureChanged);
  c->start();
  c->poll();
  EXPECT_EQ(c->recordingFailure(), "");
  engine_.status.recording_failing = 1;
  engine_.status.recording_error = ENOSPC;
  engine_.status.recording_failures = 3;
  // The error number is told in the system's words; ENOSPC reads "No space left on device".
  c->poll();
  EXPECT_EQ(c->recordingFailure(), "Recordings are not being saved: No space left on device");
  // A poll with the same failing status must not publish again, which keeps the count at two: one
  // for on, one for off.
  c->poll();
  engine_.status.recording_failing = 0;
  c->poll();
  EXPECT_EQ(c->recordingFailure(), "");
  EXPECT_EQ(changed.count(), 2);

  // The losses are given out of order. The notes receive them sorted by phone id, 2 before 10, as
  // "2:0.25 10:4".
  engine_.recordingLosses = {{10, 4.0}, {2, 0.25}};
  engine_.calls.clear();
  c->stop();
  // The losses are read after the engine stops and are handed to the notes before their session
  // ends.
  EXPECT_EQ(engine_.calls, (QStringList{"stop", "notes losses 2:0.25 10:4", "notes end"}));
}

// Marks each text of the controller's translation context, so a test sees which ones went
// through tr().
class MarkingTranslator : public QTranslator {
public:
  // Claiming not to be empty makes Qt ask this translator for every text.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    // An empty result for other contexts leaves their texts untranslated, so only the controller's
    // texts are marked.
    if (QByteArrayView(context) != "ControllerTexts") return {};
    return u'[' + QString::fromUtf8(source) + u']';
  }
};

TEST_F(ControllerTest, TheTextsTheWindowShowsGoThroughTheTranslator) {
  testing::qtApp();
  MarkingTranslator translator;
  QCoreApplication::installTranslator(&translator);
  // A damaged store file gives the settings a read failure whose text can be checked as well.
  QFile damaged(dir_.path() + "/damaged.dat");
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write("damaged");
  damaged.close();
  UserDefaults store(damaged.fileName());
  EngineController c(engine_.api(), store, std::make_unique<RecordingNotes>(engine_.calls, false));
  // Port 65536 makes the start fail before any session opens, which produces the last-error and
  // start-failure texts.
  c.settings().setConfiguredPort(65536);
  c.start();
  QStringList texts{c.lastErrorText(), c.startFailureText(), c.settings().readFailure()};
  // A valid port is restored so that the room check fails for its own reason, the fake engine
  // refusing to start it.
  c.settings().setConfiguredPort(7443);
  engine_.roomCheckStarts = false;
  c.roomCheck().start();
  engine_.status.recording_failing = 1;
  engine_.status.recording_error = ENOSPC;
  // A poll is needed to bring the disk-full status into the recording-failure text.
  c.poll();
  texts << c.roomCheck().errorText() << c.recordingFailure();
  // The translator is removed before the checks, so a failed expectation cannot leave it installed
  // for other tests.
  QCoreApplication::removeTranslator(&translator);
  for (const QString& text : texts)
    EXPECT_TRUE(text.startsWith(u'[') && text.endsWith(u']')) << qPrintable(text);
}

TEST_F(ControllerTest, DestroyingTheControllerDestroysTheHandle) {
  // Resetting at once destroys the controller, and its last call to the engine must be "destroy".
  make().reset();
  EXPECT_EQ(engine_.calls.last(), "destroy");
}

} // namespace
} // namespace orvane
