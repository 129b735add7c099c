#include "app/base/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

const QString kTemporaryTag = QStringLiteral(".orvane-saving-");
constexpr int kRandomLength = 6;
// Names already taken are tried again with new letters; this many in a row means something
// else is wrong with the folder.
constexpr int kMostNameTries = 100;

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool isAsciiLetterOrDigit(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

QString temporaryPrefix(const QString& targetName) { return u'.' + targetName + kTemporaryTag; }

QString randomLetters() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  QString letters;
  for (int i = 0; i < kRandomLength; ++i)
    letters += QChar::fromLatin1(kLetters[QRandomGenerator::global()->bounded(62)]);
  return letters;
}

// The file a write to `path` replaces: a link's target, so that the link stays a link.
QString finalTarget(const QString& path) {
  QString target = path;
  // As many links as the kernel itself follows in one path.
  for (int links = 0; links < 40 && QFileInfo(target).isSymLink(); ++links)
    target = QFileInfo(target).symLinkTarget();
  return target;
}

bool writeAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= n;
  }
  return true;
}

// Whether `name`, in the target's folder, is what a write names its temporary file.
bool isWholeFileTemporary(const QString& name, const QString& targetName) {
  const QString prefix = temporaryPrefix(targetName);
  if (name.size() != prefix.size() + kRandomLength || !name.startsWith(prefix)) return false;
  for (qsizetype i = prefix.size(); i < name.size(); ++i)
    if (!isAsciiLetterOrDigit(name[i])) return false;
  return true;
}

} // namespace

std::optional<AppError> writeWholeFile(const QString& path, const QByteArray& bytes) {
  auto failed = [&path](const QString& why) {
    return std::optional(AppError{QStringLiteral("file"), 0,
                                  QStringLiteral("Error writing file \"%1\": %2").arg(path, why)});
  };
  const QString target = finalTarget(path);
  const QFileInfo targetInfo(target);
  const QString folder = targetInfo.absolutePath();
  const QByteArray targetName = QFile::encodeName(target);

  // An existing file keeps its permissions; a new one gets the umask's, as any new file.
  struct stat old {};
  const bool replacing = ::stat(targetName.constData(), &old) == 0;

  QByteArray temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kMostNameTries && fd < 0; ++attempt) {
    temporary = QFile::encodeName(
        QDir(folder).filePath(temporaryPrefix(targetInfo.fileName()) + randomLetters()));
    fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return failed(systemError(errno));
  }
  if (fd < 0) return failed(systemError(EEXIST));

  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temporary.constData());
    return failed(systemError(error));
  };
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) return abandon(errno);
  if (!writeAll(fd, bytes)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.constData());
    return failed(systemError(error));
  }
  if (::rename(temporary.constData(), targetName.constData()) != 0) {
    const int error = errno;
    ::unlink(temporary.constData());
    return failed(systemError(error));
  }
  // The rename itself reaches the disk with the folder; a failure here loses nothing written.
  const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

void removeWholeFileLeftovers(const QString& path) {
  const QFileInfo info(finalTarget(path));
  const QDir folder = info.absoluteDir();
  for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (!isWholeFileTemporary(name, info.fileName())) continue;
    const QByteArray file = QFile::encodeName(folder.filePath(name));
    struct stat st {};
    if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(file.constData());
  }
}

} // namespace orvane
