#pragma once

// Numbers and paths as the notes views and the settings show them. Pure functions: any
// double (NaN, infinities, huge values) gives a defined text, never an undefined conversion.

#include <QString>
#include <QtGlobal>

namespace orvane {

// Whole seconds as "mm:ss", or "h:mm:ss" from one hour on; negative or not finite shows 00:00.
QString formatElapsed(double seconds);

// fraction × 100 to the nearest whole number, halves away from zero; not clamped to 0…100.
qint64 roundedPercent(double fraction);

// fraction × 100 cut toward zero, so 0.29 reads 29 although 0.29 × 100 is 28.999….
qint64 truncatedPercent(double fraction);

// path with a leading home folder written as "~"; only a prefix that ends at a path boundary
// counts, and a home of "/" abbreviates nothing.
QString abbreviateHome(const QString& path, const QString& home);

// The same against the user's own home folder.
QString abbreviateHome(const QString& path);

} // namespace orvane
