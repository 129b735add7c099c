// Replacing a file so that it holds either all of its new content or, after any failure, its
// old content byte for byte. A full disk may only show itself when the last buffered bytes
// reach the file, so every write is synced, and checked, before the rename over the old file.
// The new content is written into a temporary file beside the target, named so that no file a
// user keeps there can be taken for one: a dot, the target's name, ".orvane-saving-" and six
// letters or digits.
#pragma once

#include "app/base/app_error.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace orvane {

// None when `path` now holds exactly `bytes`; otherwise why it was left as it was. A link is
// followed: the file it names is replaced, the link stays.
[[nodiscard]] std::optional<AppError> writeWholeFile(const QString& path, const QByteArray& bytes);

// Removes the temporary files that writes to `path` cut short (killed, or the power lost) left
// beside it: regular files of this user, named as writeWholeFile names them, and nothing else.
// Only for a caller that knows no write to `path` is under way.
void removeWholeFileLeftovers(const QString& path);

} // namespace orvane
