#include "app/ui/display_text.h"

#include <QDir>
#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane {

namespace {

// Percentages far outside any sensible fraction are pinned here before the integer conversion.
constexpr double kPercentLimit = 1e12;

// fraction × 100 with the last bits of binary rounding snapped away (28.999999999999996 -> 29),
// so truncating and rounding judge the decimal the user meant.
double percentOf(double fraction) {
  if (std::isnan(fraction)) return 0;
  const double p = std::clamp(fraction * 100.0, -kPercentLimit, kPercentLimit);
  return std::round(p * 1e6) / 1e6;
}

} // namespace

QString formatElapsed(double seconds) {
  qint64 s = 0;
  if (std::isfinite(seconds) && seconds > 0)
    s = seconds >= 0x1p63 ? std::numeric_limits<qint64>::max() : static_cast<qint64>(seconds);
  if (s >= 3600) return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
  return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
}

qint64 roundedPercent(double fraction) {
  return static_cast<qint64>(std::round(percentOf(fraction)));
}

qint64 truncatedPercent(double fraction) {
  return static_cast<qint64>(std::trunc(percentOf(fraction)));
}

QString abbreviateHome(const QString& path, const QString& home) {
  QString h = home;
  while (h.endsWith(QLatin1Char('/'))) h.chop(1);
  if (h.isEmpty()) return path;
  if (path == h) return QStringLiteral("~");
  if (path.startsWith(h + QLatin1Char('/'))) return QLatin1Char('~') + path.mid(h.size());
  return path;
}

QString abbreviateHome(const QString& path) { return abbreviateHome(path, QDir::homePath()); }

} // namespace orvane
