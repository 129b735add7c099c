// The phones the window lists and the phones the user let in to be remembered. Each property
// notifies only when its value changes. The controller feeds it each poll and tells the engine
// about the remembered ids; only a 32-byte device id is remembered, never one of the two
// reserved ones, and the stored list is cleaned when it is loaded.
// Main thread only.
#pragma once

#include "app/base/peer.h"
#include "app/base/steady_peer_list.h"

#include <QByteArray>
#include <QList>
#include <QObject>

namespace orvane {

class EngineSettings;

class PhoneList : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<orvane::Peer> peers READ peers NOTIFY peersChanged)
  Q_PROPERTY(QList<QByteArray> remembered READ remembered NOTIFY rememberedChanged)

public:
  // Loads the remembered ids; a stored list that held ids it must not is stored again cleaned.
  explicit PhoneList(EngineSettings& settings, QObject* parent = nullptr);

  const QList<Peer>& peers() const { return peers_; }
  const QList<QByteArray>& remembered() const { return remembered_; }

  // One poll's phones as the engine listed them; the rows stay where they are while phones
  // reconnect.
  void showPolled(const QList<Peer>& polled);
  void clear(); // the engine stopped

  // Whether the id was added (and stored).
  bool remember(const QByteArray& deviceId);
  // Stores the list also when the id was not in it.
  void forget(const QByteArray& deviceId);
  void forgetAll();

signals:
  void peersChanged();
  void rememberedChanged();

private:
  void setRemembered(QList<QByteArray> ids);

  EngineSettings& settings_;
  QList<Peer> peers_;
  SteadyPeerList steady_; // what makes `peers_` out of each poll
  QList<QByteArray> remembered_;
};

} // namespace orvane
