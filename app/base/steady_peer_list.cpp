#include "app/base/steady_peer_list.h"

#include <QSet>
#include <algorithm>

namespace orvane {

namespace {

bool knownDevice(const QByteArray& fingerprint) {
  return std::any_of(fingerprint.begin(), fingerprint.end(), [](char b) { return b != 0; });
}

} // namespace

QList<Peer> SteadyPeerList::update(const QList<Peer>& polled) {
  QHash<quint32, qsizetype> at;
  for (qsizetype i = 0; i < polled.size(); ++i) at.insert(polled[i].id, i);
  QSet<quint32> wasShown;
  for (const Peer& p : std::as_const(shown_)) wasShown.insert(p.id);
  QSet<quint32> placed;

  QList<Peer> next;
  for (const Peer& old : std::as_const(shown_)) {
    if (const auto it = at.constFind(old.id); it != at.cend()) {
      next << polled[*it];
      placed.insert(old.id);
      continue;
    }
    // The same phone back under a new id takes its place.
    const auto back = std::find_if(polled.begin(), polled.end(), [&](const Peer& p) {
      return !wasShown.contains(p.id) && !placed.contains(p.id) && knownDevice(old.fingerprint) &&
             p.fingerprint == old.fingerprint;
    });
    if (back != polled.end()) {
      next << *back;
      placed.insert(back->id);
      heldPolls_.remove(old.id);
      continue;
    }
    int& held = heldPolls_[old.id];
    // One that had fallen silent went away: only the engine's drop of a waiting phone that
    // was still talking is followed by a reconnect.
    if (old.state == Peer::State::awaitingApproval && !old.silent && knownDevice(old.fingerprint) &&
        ++held <= kHoldPolls) {
      next << old;
    } else {
      heldPolls_.remove(old.id);
    }
  }
  for (const Peer& p : polled)
    if (!placed.contains(p.id)) next << p;
  shown_ = next;
  return next;
}

void SteadyPeerList::clear() {
  shown_.clear();
  heldPolls_.clear();
}

} // namespace orvane
