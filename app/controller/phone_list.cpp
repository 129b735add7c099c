/*
 * Keeps the remembered device ids in step with the list stored in EngineSettings, and the shown
 * phones in step with SteadyPeerList's output. The constructor filters the stored ids, and every
 * later change goes through setRemembered, which stores the list each time but signals only on a
 * real difference.
 */
#include "app/controller/phone_list.h"

#include "app/controller/engine_settings.h"

namespace orvane {
namespace {

constexpr int kDeviceIdSize = 32;

// Two device ids that are never remembered: 0xC0...0xDF and 0xA0...0xBF.
QByteArray ascendingId(uchar first) {
  QByteArray id(kDeviceIdSize, Qt::Uninitialized);
  for (int i = 0; i < kDeviceIdSize; ++i) id[i] = static_cast<char>(first + i);
  return id;
}
const QByteArray kReservedIdA = ascendingId(0xC0);
const QByteArray kReservedIdB = ascendingId(0xA0);

} // namespace

PhoneList::PhoneList(EngineSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
  const QList<QByteArray> stored = settings_.storedPhoneIds();
  for (const QByteArray& id : stored) {
    if (id.size() == kDeviceIdSize && id != kReservedIdA && id != kReservedIdB)
      remembered_.append(id);
  }
  // Filtering only removes ids, so a size change shows that something was dropped: three stored
  // ids, one of 16 bytes, leave two, and the list is rewritten.
  if (remembered_.size() != stored.size()) settings_.storePhoneIds(remembered_);
}

void PhoneList::showPolled(const QList<Peer>& polled) {
  // steady_ is updated on every poll, even when the shown list comes out equal.
  if (QList<Peer> shown = steady_.update(polled); shown != peers_) {
    peers_ = std::move(shown);
    emit peersChanged();
  }
}

void PhoneList::clear() {
  // steady_ is cleared even when nothing is shown, so the next poll starts from an empty state.
  steady_.clear();
  if (peers_.isEmpty()) return;
  peers_.clear();
  emit peersChanged();
}

void PhoneList::setRemembered(QList<QByteArray> ids) {
  const bool changed = ids != remembered_;
  remembered_ = std::move(ids);
  settings_.storePhoneIds(remembered_);
  if (changed) emit rememberedChanged();
}

bool PhoneList::remember(const QByteArray& deviceId) {
  // A wrong-sized or already present id returns false and stores nothing.
  if (deviceId.size() != kDeviceIdSize || remembered_.contains(deviceId)) return false;
  QList<QByteArray> ids = remembered_;
  ids.append(deviceId);
  setRemembered(std::move(ids));
  return true;
}

void PhoneList::forget(const QByteArray& deviceId) {
  QList<QByteArray> ids = remembered_;
  // removeAll also drops any duplicates of the id.
  ids.removeAll(deviceId);
  setRemembered(std::move(ids));
}

void PhoneList::forgetAll() { setRemembered({}); }

} // namespace orvane
