// The speech model: where it lives, its download with the digest check, and the move of the
// older storage layout.
#include "app/base/app_folders.h"
#include "app/notes/downloader.h"
#include "app/notes/meeting_notes.h"
#include "app/notes/own_thread.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

namespace orvane {

namespace {

const QString kModelFileName = QStringLiteral("ggml-small.bin");

QString appDocumentsFolder() { return QDir(documentsFolder()).filePath(QStringLiteral("Orvane")); }

// The older layout kept the model and the session folders together here.
QString legacyFolder() {
  return QDir(dataFolder()).filePath(QStringLiteral("Orvane/Meeting Notes"));
}

[[nodiscard]] std::optional<QStringList> listNames(const QString& folder) {
  std::error_code error;
  QStringList names;
  for (std::filesystem::directory_iterator it(QFile::encodeName(folder).toStdString(), error), end;
       !error && it != end; it.increment(error)) {
    names << QFile::decodeName(QByteArray::fromStdString(it->path().filename().string()));
  }
  if (error) {
    return std::nullopt;
  }
  return names;
}

// Mapped when the file allows it, so the ~470 MB model is never read into memory whole.
[[nodiscard]] std::variant<QString, AppError> hashFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return AppError{QStringLiteral("file"), 0,
                    QStringLiteral("could not read %1: %2").arg(path, file.errorString())};
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (uchar* bytes = file.size() > 0 ? file.map(0, file.size()) : nullptr) {
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(bytes), file.size()));
    file.unmap(bytes);
  } else if (!hash.addData(&file)) {
    return AppError{QStringLiteral("file"), 0,
                    QStringLiteral("could not read %1: %2").arg(path, file.errorString())};
  }
  return MeetingNotes::sha256Hex(hash.result());
}

} // namespace

QUrl MeetingNotes::modelDownloadURL() { return QUrl(QStringLiteral(ORVANE_WHISPER_MODEL_URL)); }

QString MeetingNotes::expectedModelDigest() { return QStringLiteral(ORVANE_WHISPER_MODEL_SHA256); }

QString MeetingNotes::whisperModelPath() const {
  return QDir(appDataFolder()).filePath(kModelFileName);
}

void MeetingNotes::refreshWhisperModelReady() {
  whisperModelReady_ = QFileInfo::exists(whisperModelPath());
  emit whisperModelReadyChanged();
}

QString MeetingNotes::sha256Hex(const QByteArray& digest) {
  return QString::fromLatin1(digest.toHex());
}

void MeetingNotes::downloadWhisperModel() {
  if (modelDownloadProgress_) {
    return;
  }
  setModelDownloadProgress(0.0);
  fetchWhisperModel();
}

void MeetingNotes::fetchWhisperModel() {
  // The folder comes first: the body is received right beside the model it may replace.
  const QString target = whisperModelPath();
  const QString folder = QFileInfo(target).path();
  if (!QDir().mkpath(folder)) {
    modelDownloadFailed(AppError{QStringLiteral("file"), 0,
                                 QStringLiteral("could not create the folder %1").arg(folder)});
    return;
  }

  auto* downloader = new Downloader(
      [this](double fraction) {
        if (modelDownloadProgress_) {
          setModelDownloadProgress(fraction);
        }
      },
      this);
  downloader->download(
      services_.modelDownloadURL, folder, [this, downloader, target](Downloader::Received got) {
        downloader->deleteLater();
        if (const auto* error = std::get_if<AppError>(&got)) {
          modelDownloadFailed(*error);
          return;
        }
        receivedModel_ = std::get<std::shared_ptr<QTemporaryFile>>(std::move(got));
        const QString path = receivedModel_->fileName();
        using Digest = std::variant<QString, AppError>;
        auto hash = [path] { return hashFile(path); };
        runOnOwnThread<Digest>(this, std::move(hash), [this, target](Digest digest) {
          auto received = std::move(receivedModel_); // removed on every way out but success
          if (const auto* error = std::get_if<AppError>(&digest)) {
            modelDownloadFailed(*error);
            return;
          }
          if (std::get<QString>(digest) != services_.expectedModelDigest) {
            modelDownloadFailed(
                AppError::orvane(AppError::kModelChecksum,
                                 QStringLiteral("model checksum mismatch — download corrupted?")));
            return;
          }
          // One rename over the old model: it stays in place until the new one replaces it.
          std::error_code error;
          std::filesystem::rename(QFile::encodeName(received->fileName()).toStdString(),
                                  QFile::encodeName(target).toStdString(), error);
          if (error) {
            modelDownloadFailed(
                AppError{QStringLiteral("file"), error.value(),
                         QStringLiteral("could not move the model to %1: %2")
                             .arg(target, QString::fromStdString(error.message()))});
            return;
          }
          received->setAutoRemove(false);
          setModelDownloadProgress(std::nullopt);
          refreshWhisperModelReady();
        });
      });
}

void MeetingNotes::modelDownloadFailed(const AppError& error) {
  setModelDownloadProgress(std::nullopt);
  setPhase(Phase::failed(QStringLiteral("model download failed: ") + error.description,
                         Phase::Failure::modelDownload));
}

void MeetingNotes::migrateLegacyStorage() {
  const QString legacy = legacyFolder();
  const std::optional<QStringList> names = listNames(legacy);
  if (!names) {
    return;
  }
  const QString modelFolder = appDataFolder();
  const QString sessionsFolder = appDocumentsFolder();
  // Best effort, like every move below: whatever cannot move stays where the older layout kept
  // it, and the folder is removed only once it is empty.
  QDir().mkpath(modelFolder);
  QDir().mkpath(sessionsFolder);
  for (const QString& name : *names) {
    const QString target =
        QDir(name.startsWith(u"ggml-") ? modelFolder : sessionsFolder).filePath(name);
    if (QFileInfo(target).exists() || QFileInfo(target).isSymLink()) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::rename(QFile::encodeName(QDir(legacy).filePath(name)).toStdString(),
                            QFile::encodeName(target).toStdString(), ignored);
  }
  const std::optional<QStringList> left = listNames(legacy);
  if (left && left->isEmpty()) {
    QDir().rmdir(legacy); // a race that refills it only leaves it in place
  }
}

} // namespace orvane
