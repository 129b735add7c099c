/*
 * Drives a SteadyPeerList through sequences of polls and compares the ids it shows after the last
 * one. The cases cover new phones, waiting phones that are held, phones back under a new id, the
 * hold limit, and clear().
 */
#include "app/base/steady_peer_list.h"

#include <gtest/gtest.h>
#include <string>

namespace orvane {
namespace {

using State = Peer::State;

// A phone by its id, its device (0: not known yet) and its state.
Peer phone(quint32 id, char device, State state = State::awaitingApproval) {
  Peer p;
  p.id = id;
  // An all-zero fingerprint is what the list treats as no known device: such a phone is neither
  // held nor matched to another.
  p.fingerprint = device ? QByteArray(32, device) : QByteArray(32, '\0');
  p.state = state;
  return p;
}

// The ids joined by single spaces, for example "1 3 2", so a failure shows the whole order.
std::string ids(const QList<Peer>& list) {
  std::string s;
  for (const Peer& p : list) s += (s.empty() ? "" : " ") + std::to_string(p.id);
  return s;
}

TEST(SteadyPeerList, KeepsEachPhoneInItsPlace) {
  const struct {
    const char* what;
    QList<QList<Peer>> polls;
    const char* shown; // after the last poll
  } cases[] = {
      {"new phones come last, in the engine's order",
       {{phone(1, 'a')}, {phone(3, 'c'), phone(1, 'a'), phone(2, 'b')}},
       "1 3 2"},
      {"a waiting phone that left is held while it reconnects",
       {{phone(1, 'a'), phone(2, 'b')}, {phone(2, 'b')}},
       "1 2"},
      {"and back under a new id it takes its old place",
       {{phone(1, 'a'), phone(2, 'b')}, {phone(2, 'b')}, {phone(2, 'b'), phone(5, 'a')}},
       "5 2"},
      {"an active phone back at once takes its place too",
       {{phone(1, 'a', State::active), phone(2, 'b')},
        {phone(2, 'b'), phone(6, 'a', State::active)}},
       "6 2"},
      {"an active phone that left is not held",
       {{phone(1, 'a', State::active), phone(2, 'b')}, {phone(2, 'b')}},
       "2"},
      {"a phone whose device is not known yet is not held",
       {{phone(1, 0), phone(2, 'b')}, {phone(2, 'b')}},
       "2"},
      {"a phone with a known device is never taken for an unknown one",
       {{phone(1, 0), phone(2, 'b')}, {phone(2, 'b'), phone(7, 0)}},
       "2 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh list, so no held phone carries over between cases.
    SteadyPeerList list;
    QList<Peer> shown;
    for (const auto& poll : c.polls) shown = list.update(poll);
    EXPECT_EQ(ids(shown), c.shown);
  }
}

TEST(SteadyPeerList, LetsAHeldPhoneGoAfterItsPollsAndForgetsAllAtAStop) {
  SteadyPeerList list;
  list.update({phone(1, 'a'), phone(2, 'b')});
  // 15 s of 0.2 s polls: long enough for a phone dropped while waiting to reconnect.
  for (int i = 0; i < 75; ++i) ASSERT_EQ(ids(list.update({phone(2, 'b')})), "1 2") << "poll " << i;
  // The 76th poll makes the count 76, above 75, so phone 1 is dropped.
  EXPECT_EQ(ids(list.update({phone(2, 'b')})), "2");

  list.update({phone(1, 'a'), phone(2, 'b')});
  // clear() forgets the shown phones too, so phone 1, absent from the next poll, is not held.
  list.clear();
  EXPECT_EQ(ids(list.update({phone(3, 'c')})), "3");
}

} // namespace
} // namespace orvane
