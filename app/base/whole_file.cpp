#include "app/base/whole_file.h"

#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orvane {

std::optional<AppError> writeWholeFile(const QString& path, const QByteArray& bytes) {
  // Unwritten, the temporary file is removed with `file` and the old one stays.
  QSaveFile file(path);
  auto failed = [&path](const QString& why) {
    return std::optional(AppError{QStringLiteral("file"), 0,
                                  QStringLiteral("Error writing file \"%1\": %2").arg(path, why)});
  };
  if (!file.open(QIODevice::WriteOnly)) return failed(file.errorString());
  if (file.write(bytes) != bytes.size() || !file.flush()) return failed(file.errorString());
  if (::fsync(file.handle()) != 0) return failed(QString::fromLocal8Bit(std::strerror(errno)));
  if (!file.commit()) return failed(file.errorString());
  return std::nullopt;
}

} // namespace orvane
