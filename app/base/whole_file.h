// Replacing a file so that it holds either all of its new content or, after any failure, its
// old content byte for byte. A full disk may only show itself when the last buffered bytes
// reach the file, and QSaveFile::commit() of Qt 6.4 still renames then: so every write here is
// flushed and synced, and checked, before the rename.
#pragma once

#include "app/base/app_error.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace orvane {

// None when `path` now holds exactly `bytes`; otherwise why it was left as it was.
[[nodiscard]] std::optional<AppError> writeWholeFile(const QString& path, const QByteArray& bytes);

} // namespace orvane
