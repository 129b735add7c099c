#include "app/base/peer.h"

#include <cmath>

namespace orvane {

std::optional<Peer::State> Peer::stateFromRaw(qint64 raw) {
  if (raw < 0 || raw > static_cast<qint64>(State::closed)) return std::nullopt;
  return static_cast<State>(raw);
}

std::optional<QString> Peer::batteryText() const {
  if (!std::isfinite(battery) || battery < 0) return std::nullopt;
  const float percent = battery * 100.0f; // in 32-bit float, as the phone row has always shown it
  // 2^63 is exactly a float; anything at or above it does not fit a signed 64-bit number.
  if (!std::isfinite(percent) || percent >= 9223372036854775808.0f) return std::nullopt;
  return QString::number(static_cast<qint64>(percent)) + u'%';
}

} // namespace orvane
