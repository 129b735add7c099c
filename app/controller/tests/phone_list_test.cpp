// The phone list: the rows a poll shows, and the remembered phones as stored and sent to the
// engine.
#include "app/base/tests/qt_app.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/controller_test.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using testing::ControllerTest;
using testing::deviceId;
using testing::peerInfo;
using testing::RecordingNotes;
using PhoneListTest = ControllerTest;

// The engine drops a waiting phone after 30 s and it says hello again under a new id, so its
// row is held meanwhile; a phone that had stopped sending went away and is not.
TEST_F(PhoneListTest, AWaitingPhoneThatLeftIsHeldOnlyWhileItWasStillHeardFrom) {
  // silentSeconds is how long phone 1 had been silent at the last poll that listed it. At 0.4 s
  // its row is held after it vanishes; at 9.9 s it goes, and only Bob, id 2, is left.
  const struct {
    double silentSeconds; // at the last poll that listed it
    std::vector<quint32> shown;
  } cases[] = {{0.4, {1, 2}}, {9.9, {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silentSeconds);
    // The controller is started so that polling has a running engine to read.
    auto controller = makeQuiet();
    controller->start();
    engine_.peers = {peerInfo(1, "Waiting", KP_PEER_AWAITING_APPROVAL), peerInfo(2, "Bob")};
    // Only the waiting phone's silence varies; Bob keeps whatever peerInfo gives him.
    engine_.peers[0].seconds_silent = c.silentSeconds;
    controller->poll();
    // Between the two polls phone 1 leaves the engine's list, so the second poll decides whether
    // its row stays.
    engine_.peers.erase(engine_.peers.begin());
    controller->poll();
    std::vector<quint32> shown;
    // The ids are collected in the order they are shown, so the order is checked as well.
    for (const Peer& p : controller->phones().peers()) shown.push_back(p.id);
    EXPECT_EQ(shown, c.shown);
  }
}

// Only a list of byte arrays is read. Ids of the wrong length and the two reserved ids are dropped
// and the rest is written back. An entry of any other type empties the whole load, and then the
// store is left exactly as it was, because nothing that was read was dropped.
TEST_F(PhoneListTest, TheStoredListIsCleanedOnLoadAndWrittenBackOnlyWhenSomethingWasDropped) {
  // Two 32-byte ids of ascending bytes, starting at 0xC0 and at 0xA0, which the load must drop.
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
    // The value is compared raw, so a store that was rewritten without need would fail here too.
    EXPECT_EQ(UserDefaults(dir.path() + "/d.dat").value("approvedFingerprints"), r.storedAfter);
  }
}

// Approving twice reaches the engine twice, but the id is remembered and the approved list sent
// only once. With remembering off, the engine gets an empty list and no new id is added, while the
// stored list is kept.
TEST_F(PhoneListTest, ApprovingRemembersOnceAndOnlyWithRememberingOn) {
  auto c = makeQuiet();
  Peer p;
  p.id = 4;
  p.fingerprint = deviceId('p');
  QSignalSpy changed(&c->phones(), &PhoneList::rememberedChanged);
  c->approvePeer(p);
  c->approvePeer(p);
  // The second approval logs only "approve 4": a known id sends no new list.
  EXPECT_EQ(engine_.calls, (QStringList{"approve 4", "approved 1", "approve 4"}));
  EXPECT_EQ(c->phones().remembered(), (QList<QByteArray>{p.fingerprint}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(engine_.approvedIds, p.fingerprint);

  // Turning remembering off sends at once a null list with a count of 0.
  c->settings().setRememberDevices(false);
  EXPECT_TRUE(engine_.approvedNull);
  EXPECT_EQ(engine_.approvedCount, 0u);
  EXPECT_EQ(c->phones().remembered().size(), 1); // the stored list stays
  Peer q = p;
  q.fingerprint = deviceId('q');
  c->approvePeer(q);
  EXPECT_EQ(c->phones().remembered().size(), 1);
  // Turning it back on sends the kept list again, one id long.
  c->settings().setRememberDevices(true);
  EXPECT_EQ(engine_.approvedCount, 1u);

  Peer shortId = p;
  // A 16-byte fingerprint is approved but never remembered.
  shortId.fingerprint = QByteArray(16, 's');
  c->approvePeer(shortId);
  EXPECT_EQ(c->phones().remembered().size(), 1);
}

// Rejecting forgets the phone's id and then always stores and sends the list, even when the id was
// not remembered. forgetAll empties the list, stores it and sends a null one.
TEST_F(PhoneListTest, RejectingForgetsAndAlwaysRewritesAndResends) {
  auto c = makeQuiet();
  c->phones().remember(deviceId('a'));
  c->phones().remember(deviceId('b'));
  Peer p;
  p.id = 2;
  p.fingerprint = deviceId('a');
  // The log is cleared so that only the calls of the rejection are compared.
  engine_.calls.clear();
  c->rejectPeer(p);
  EXPECT_EQ(engine_.calls, (QStringList{"reject 2", "approved 1"}));
  EXPECT_EQ(c->phones().remembered(), (QList<QByteArray>{deviceId('b')}));
  EXPECT_EQ(UserDefaults(storePath()).value("approvedFingerprints").toList().size(), 1);

  // The key is removed from the store, so finding it again below shows that the rejection of an
  // unknown id wrote the list anyway.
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

} // namespace
} // namespace orvane
