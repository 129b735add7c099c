// One download of the speech model: the body streams into a temporary file in the model's own
// folder, so the file never sits whole in memory and its move into place is one rename. One
// instance per download; main thread.
#pragma once

#include "app/base/app_error.h"

#include <QObject>
#include <QPointer>
#include <QTemporaryFile>
#include <QUrl>
#include <functional>
#include <memory>
#include <variant>

class QNetworkAccessManager;
class QNetworkReply;

namespace orvane {

class Downloader : public QObject {
  Q_OBJECT

public:
  // The received body, closed; removed with the object unless the caller renames it first.
  using Received = std::variant<std::shared_ptr<QTemporaryFile>, AppError>;

  // `progress` gets the fraction received whenever the total is known.
  explicit Downloader(std::function<void(double)> progress, QObject* parent = nullptr);
  ~Downloader() override;

  // Starts the transfer of `url` into a new temporary file in `folder`; `done` runs once.
  // The response's status is not judged here: whatever body arrives is kept for the digest.
  void download(const QUrl& url, const QString& folder, std::function<void(Received)> done);

private:
  void received();
  void finished();
  void fail(AppError error);

  std::function<void(double)> progress_;
  std::function<void(Received)> done_;
  QNetworkAccessManager* session_ = nullptr;
  QPointer<QNetworkReply> reply_;
  std::shared_ptr<QTemporaryFile> file_;
};

} // namespace orvane
