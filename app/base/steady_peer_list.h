// The phone list as the views show it, kept steady while the engine's list moves under it.
// The engine lists phones in connection order under ids it never reuses: a phone that waits
// for approval is dropped after 30 s and says hello again under a new id, at the end of the
// list. Shown as polled, its row would vanish for the seconds of its reconnect and come back
// last, moving the rows under the user's pointer. Here a phone keeps its place: one that
// comes back (the same device id) takes the place of the one it was, and a waiting phone
// that left while still talking is held, as it was, for a few polls while it reconnects; one
// that had fallen silent is gone. Nothing else is ever reordered; new phones come last. Actions on
// a held phone reach its old id, which the engine no longer knows: they do nothing. Main thread
// only.
#pragma once

#include "app/base/peer.h"

#include <QHash>
#include <QList>

namespace orvane {

class SteadyPeerList {
public:
  // 15 s of 0.2 s polls: a phone finds out it was dropped and reconnects within about 8 s.
  static constexpr int kHoldPolls = 75;

  // The list to show after a poll that found `polled`, in the engine's order.
  QList<Peer> update(const QList<Peer>& polled);
  void clear();

private:
  QList<Peer> shown_;
  QHash<quint32, int> heldPolls_; // a held phone's id: the polls it has been held for
};

} // namespace orvane
