// The room check: why the engine refused one, and its results once the engine is done.
#include "app/base/tests/qt_app.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/controller_test.h"
#include "testing/test_threads.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using testing::ControllerTest;
using RoomCheckTest = ControllerTest;

// When the engine refuses, the message depends on the room output. With none chosen it asks for
// one; with a listed uid it names the device; with an unknown uid it falls back to "the room
// speaker".
TEST_F(RoomCheckTest, ARefusedRoomCheckExplainsWhy) {
  // The only listed device has no inputs and two outputs; room-9 is not in the list, so no name
  // can be found for it.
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
    // A refused check never counts as running.
    EXPECT_FALSE(c->roomCheck().running());
  }
}

// While the engine still reports the check running it is polled again, and only then are the
// results published. A second start during a run does nothing.
TEST_F(RoomCheckTest, ARoomCheckPollsUntilTheEngineIsDoneThenPublishesItsResults) {
  testing::qtApp();
  auto c = makeQuiet();
  kp_room_check heard{};
  heard.peer_id = 3;
  std::strcpy(heard.name, "Ann");
  heard.peak = 0.25;
  heard.heard = true;
  engine_.roomResults = {heard};
  // The engine reports the check running for two polls, so the results come only from a later
  // poll.
  engine_.roomCheckPollsLeft = 2;
  c->roomCheck().start();
  EXPECT_TRUE(c->roomCheck().running());
  c->roomCheck().start(); // a second one while the first runs: nothing
  EXPECT_EQ(engine_.calls.filter("room_check").size(), 1);
  QSignalSpy done(&c->roomCheck(), &RoomCheck::runningChanged);
  // Waits on the event loop for runningChanged, which comes when the poll finds the engine done.
  ASSERT_TRUE(done.wait(kp::test::kNoDeadlineMs));
  EXPECT_FALSE(c->roomCheck().running());
  ASSERT_EQ(c->roomCheck().results().size(), 1);
  // A result compares the peer id, the name, the peak and whether it was heard.
  EXPECT_EQ(c->roomCheck().results()[0], (RoomCheck::Result{3, "Ann", 0.25, true}));

  engine_.roomCheckStarts = false;
  c->roomCheck().start(); // the next attempt replaces the old results
  // Results are cleared when a start is attempted, even one the engine refuses.
  EXPECT_TRUE(c->roomCheck().results().isEmpty());
}

} // namespace
} // namespace orvane
