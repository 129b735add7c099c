#include "app/notes/downloader.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace orvane {

namespace {

AppError systemError(const QString& description) {
  return AppError{QStringLiteral("network"), 0, description};
}

// An HTTP answer with an error status still carries a body: the digest judges it.
bool isHttpStatusError(QNetworkReply::NetworkError error) {
  return (error >= QNetworkReply::ContentAccessDenied &&
          error <= QNetworkReply::UnknownContentError) ||
         (error >= QNetworkReply::InternalServerError &&
          error <= QNetworkReply::UnknownServerError);
}

} // namespace

Downloader::Downloader(std::function<void(double)> progress, QObject* parent)
    : QObject(parent), progress_(std::move(progress)), session_(new QNetworkAccessManager(this)) {}

Downloader::~Downloader() {
  if (reply_) {
    reply_->disconnect(this); // its owner is going: no report
    reply_->abort();
  }
}

void Downloader::download(const QUrl& url, const QString& folder,
                          std::function<void(Received)> done) {
  done_ = std::move(done);
  file_ =
      std::make_shared<QTemporaryFile>(QDir(folder).filePath(QStringLiteral(".download-XXXXXX")));
  if (!file_->open()) {
    fail(AppError{
        QStringLiteral("file"), 0,
        QStringLiteral("could not create a file in %1: %2").arg(folder, file_->errorString())});
    return;
  }
  // A manager of its own per download has no disk cache and keeps cookies in memory only;
  // the request asks for no cache either way.
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  reply_ = session_->get(request);
  connect(reply_, &QNetworkReply::readyRead, this, &Downloader::received);
  connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 got, qint64 total) {
    // Qt names a total at the end even when the server never did: that is no fraction.
    if (total > 0 && reply_ && reply_->header(QNetworkRequest::ContentLengthHeader).isValid()) {
      progress_(static_cast<double>(got) / static_cast<double>(total));
    }
  });
  connect(reply_, &QNetworkReply::finished, this, &Downloader::finished);
}

void Downloader::received() {
  const QByteArray chunk = reply_->readAll();
  if (file_ && file_->write(chunk) != chunk.size()) {
    const QString message =
        QStringLiteral("could not write %1: %2").arg(file_->fileName(), file_->errorString());
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    fail(AppError{QStringLiteral("file"), 0, message});
  }
}

void Downloader::finished() {
  const QNetworkReply::NetworkError error = reply_->error();
  const bool answered = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
  if (error == QNetworkReply::NoError || (isHttpStatusError(error) && answered)) {
    received();
  }
  if (!reply_) {
    return; // the last write failed
  }
  QNetworkReply* reply = reply_;
  reply_ = nullptr;
  reply->deleteLater();
  if (error != QNetworkReply::NoError && !(isHttpStatusError(error) && answered)) {
    fail(systemError(reply->errorString()));
    return;
  }
  if (!file_->flush()) {
    fail(AppError{QStringLiteral("file"), 0, file_->errorString()});
    return;
  }
  file_->close();
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(file_));
}

void Downloader::fail(AppError error) {
  file_.reset(); // removes the partial file
  if (done_) {
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(error));
  }
}

} // namespace orvane
