// The speech-model download against a real HTTP server on 127.0.0.1, and the move of the older
// storage layout.
#include "app/notes/tests/notes_test_support.h"
#include "testing/test_threads.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTcpServer>
#include <QTcpSocket>

namespace orvane::test {
namespace {

using Kind = MeetingNotes::Phase::Kind;

// Answers every request the same way; counts them.
class ModelServer : public QObject {
public:
  // How the server answers: the body with or without Content-Length, a 404 page, half the body
  // after announcing all of it, or nothing at all.
  enum class Answer { body, bodyWithoutLength, errorPage, dropMidway, silence };

  // Listens on a free localhost port. Each accepted socket is served on readyRead and deleted once
  // it disconnects.
  ModelServer(Answer answer, QByteArray body) : answer_(answer), body_(std::move(body)) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  // The port comes from the bound server, so the URL matches whatever port it got.
  QUrl url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/ggml-small.bin").arg(server_.serverPort()));
  }
  // Counts complete request heads, including those that silence leaves unanswered.
  int requests = 0;

private:
  // Reads are gathered in request_, one buffer for all sockets, until the blank line that ends the
  // headers arrives. Then exactly one answer is written and the socket is closed.
  void serve(QTcpSocket* socket) {
    request_ += socket->readAll();
    if (!request_.contains("\r\n\r\n")) {
      return;
    }
    request_.clear();
    ++requests;
    // silence counts the request but writes nothing and leaves the socket open, so the transfer
    // stays pending on the client.
    if (answer_ == Answer::silence) {
      return;
    }
    QByteArray head;
    QByteArray body = body_;
    switch (answer_) {
    case Answer::body:
      head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
      break;
    case Answer::bodyWithoutLength:
      head = "HTTP/1.1 200 OK\r\n";
      break;
    // The test expects this 404 page to fail at the digest check, not with an HTTP error.
    case Answer::errorPage:
      body = "<html><body>404 Not Found</body></html>";
      head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
             QByteArray::number(body.size()) + "\r\n";
      break;
    case Answer::silence:
      break;
    // Announces the full length but sends half: 307200 bytes promised, 153600 sent, then the
    // socket closes.
    case Answer::dropMidway:
      head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
      body.truncate(body.size() / 2);
      break;
    }
    // Every answer asks to close, so each connection carries a single request.
    socket->write(head + "Connection: close\r\n\r\n");
    // In chunks, so the client sees the transfer progress.
    for (qsizetype at = 0; at < body.size(); at += 16384) {
      socket->write(body.mid(at, 16384));
      socket->flush();
    }
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  Answer answer_;
  QByteArray body_;
  QByteArray request_;
};

// A fixed 300 KiB body, larger than one chunk, whose digest the test computes itself.
QByteArray modelBytes() {
  QByteArray bytes(300 * 1024, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7919) >> 3);
  }
  return bytes;
}

class ModelDownload : public NotesTest {
public:
  // Points a MeetingNotes at the URL and expects the SHA-256 of body, so the served bytes pass
  // only when they arrive whole and unchanged.
  std::unique_ptr<MeetingNotes> notesFor(const QUrl& url, const QByteArray& body) {
    MeetingNotes::Services s = services();
    s.modelDownloadURL = url;
    s.expectedModelDigest =
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    return std::make_unique<MeetingNotes>(s);
  }
  // Writes a small file where the model goes, so a test can check that a failed download leaves it
  // as it was.
  void writeOldModel() {
    QDir().mkpath(appData());
    QFile old(appData() + "/ggml-small.bin");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old model");
  }
  // Every fraction the download publishes, in order.
  static std::shared_ptr<std::vector<double>> recordProgress(MeetingNotes& notes) {
    auto seen = std::make_shared<std::vector<double>>();
    QObject::connect(&notes, &MeetingNotes::modelDownloadProgressChanged, [&notes, seen] {
      if (notes.modelDownloadProgress()) {
        seen->push_back(*notes.modelDownloadProgress());
      }
    });
    return seen;
  }
  // A download counts as over once its progress has no value; the wait has no deadline.
  static bool finished(const MeetingNotes& notes) {
    return QTest::qWaitFor([&] { return !notes.modelDownloadProgress().has_value(); },
                           kp::test::kNoDeadlineMs);
  }
};

// Two presses must make one request, the old file must be replaced with no temporary left, and
// progress must rise from 0 to 1 without going back.
TEST_F(ModelDownload, ASuccessfulDownloadReplacesTheModelInOneMove) {
  const QByteArray body = modelBytes();
  ModelServer server(ModelServer::Answer::body, body);
  writeOldModel();
  auto notes = notesFor(server.url(), body);
  const auto progress = recordProgress(*notes);
  notes->downloadWhisperModel();
  notes->downloadWhisperModel(); // a second press while it runs
  ASSERT_TRUE(finished(*notes));

  EXPECT_EQ(server.requests, 1);
  EXPECT_EQ(readAll(appData() + "/ggml-small.bin"), body);
  EXPECT_TRUE(notes->whisperModelReady());
  EXPECT_EQ(notes->phase().kind, Kind::idle);
  // Hidden entries are listed too, so a leftover partial file would show up.
  EXPECT_EQ(QDir(appData()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"ggml-small.bin"}));
  ASSERT_GE(progress->size(), 2u);
  EXPECT_EQ(progress->front(), 0.0);
  EXPECT_TRUE(std::is_sorted(progress->begin(), progress->end()));
  EXPECT_EQ(progress->back(), 1.0);
}

TEST_F(ModelDownload, WithoutAContentLengthProgressStaysAtZeroUntilTheEnd) {
  const QByteArray body = modelBytes();
  ModelServer server(ModelServer::Answer::bodyWithoutLength, body);
  auto notes = notesFor(server.url(), body);
  const auto progress = recordProgress(*notes);
  notes->downloadWhisperModel();
  ASSERT_TRUE(finished(*notes));
  // Without a length, only the starting 0 is published and no final 1.
  EXPECT_EQ(*progress, std::vector<double>({0.0}));
  EXPECT_TRUE(notes->whisperModelReady());
}

// A failed download leaves the installed model as it was and no partial file behind.
TEST_F(ModelDownload, AFailedDownloadReportsThroughThePhaseAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::optional<ModelServer::Answer> answer; // none: nothing listens
    bool oldModel;
    QString message; // exact, or the prefix when `prefix`
    bool prefix;
  };
  // An error page is downloaded like a model, so it fails at the digest check.
  const QString mismatch = "model download failed: model checksum mismatch — download corrupted?";
  const std::vector<Case> cases = {
      {"an error page", ModelServer::Answer::errorPage, false, mismatch, false},
      {"an error page with a model in place", ModelServer::Answer::errorPage, true, mismatch,
       false},
      {"a connection dropped midway", ModelServer::Answer::dropMidway, true,
       "model download failed: ", true},
      {"nothing listening", std::nullopt, false, "model download failed: ", true},
  };
  const QByteArray body = modelBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty app data folder.
    QDir(appData()).removeRecursively();
    if (c.oldModel) {
      writeOldModel();
    }
    std::optional<ModelServer> server;
    // Used only when no server runs; the case expects the connection to fail there.
    QUrl url("http://127.0.0.1:9/ggml-small.bin");
    if (c.answer) {
      server.emplace(*c.answer, body);
      url = server->url();
    }
    auto notes = notesFor(url, body);
    // Readiness is read from disk first, so readyBefore reflects the old model written just above.
    notes->refreshWhisperModelReady();
    const bool readyBefore = notes->whisperModelReady();
    notes->downloadWhisperModel();
    ASSERT_TRUE(finished(*notes));

    EXPECT_EQ(notes->phase().kind, Kind::failed);
    if (c.prefix) {
      EXPECT_TRUE(notes->phase().message.startsWith(c.message));
      // Past the prefix there must also be the underlying reason.
      EXPECT_GT(notes->phase().message.size(), c.message.size());
    } else {
      EXPECT_EQ(notes->phase().message, c.message);
    }
    // A failure must leave readiness as it was before.
    EXPECT_EQ(notes->whisperModelReady(), readyBefore);
    const QStringList left =
        QDir(appData()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, c.oldModel ? QStringList({"ggml-small.bin"}) : QStringList());
    if (c.oldModel) {
      EXPECT_EQ(readAll(appData() + "/ggml-small.bin"), "old model");
    }
  }
}

// The download failure takes over the phase, but the session started before it still counts time:
// 4 s advanced gives 4 recorded seconds. Dismissing returns to the session's standby.
TEST_F(ModelDownload, AFailureDuringAMeetingLeavesItsSessionInControl) {
  auto notes = notesFor(QUrl("http://127.0.0.1:9/ggml-small.bin"), "x");
  notes->setEnabled(true);
  notes->beginSession();
  notes->downloadWhisperModel();
  ASSERT_TRUE(finished(*notes));
  EXPECT_EQ(notes->phase().kind, Kind::failed);
  clock_->advance(4);
  notes->setCapturing(false);
  EXPECT_EQ(notes->recordedSeconds(), 4);
  notes->dismissResult();
  EXPECT_EQ(notes->phase().kind, Kind::standby);
}

// Destroying MeetingNotes while the silent server holds the transfer open must remove the partial
// file.
TEST_F(ModelDownload, QuittingDuringADownloadLeavesNoPartialFile) {
  ModelServer server(ModelServer::Answer::silence, {});
  auto notes = notesFor(server.url(), "x");
  notes->downloadWhisperModel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == 1; }, kp::test::kNoDeadlineMs));
  notes.reset();
  EXPECT_TRUE(QDir(appData()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(ModelDownload, TheDigestIsLowerCaseHex) {
  // sha256Hex formats the bytes it is given, two lower-case hex digits per byte, so 32 bytes give
  // 64 characters.
  EXPECT_EQ(MeetingNotes::sha256Hex(QByteArray::fromHex("00ab10ff")), "00ab10ff");
  EXPECT_EQ(MeetingNotes::sha256Hex(QByteArray(32, '\xA5')).size(), 64);
  // The built-in digest is 64 lower-case characters, and the built-in URL uses https.
  EXPECT_EQ(MeetingNotes::expectedModelDigest().size(), 64);
  EXPECT_EQ(MeetingNotes::expectedModelDigest(), MeetingNotes::expectedModelDigest().toLower());
  EXPECT_EQ(MeetingNotes::modelDownloadURL().scheme(), "https");
}

class LegacyStorage : public NotesTest {};

// Each case builds the older layout under "data/Orvane/Meeting Notes", plus any entries already at
// the targets. It then constructs MeetingNotes and compares every entry under data and documents.
// Per the expectations, the model moves to data/Orvane and session folders to documents/Orvane; an
// entry whose target is taken stays, and so does the older folder.
TEST_F(LegacyStorage, MovesModelsAndSessionFoldersOutOfTheOlderLayout) {
  struct Case {
    const char* name;
    QStringList legacy;   // entries made in the older folder ("/" ends a folder)
    QStringList existing; // entries already at the targets, relative to the root
    QStringList after;    // entries under the root afterwards, the test's own excluded
  };
  const std::vector<Case> cases = {
      {"a model and a session folder",
       {"ggml-small.bin", "2025-11-02-1400/"},
       {},
       {"data/Orvane/", "data/Orvane/ggml-small.bin", "documents/Orvane/",
        "documents/Orvane/2025-11-02-1400/"}},
      {"an entry whose name is taken stays, and so does the folder",
       {"ggml-small.bin", "2025-11-02-1400/"},
       {"documents/Orvane/2025-11-02-1400/"},
       {"data/Orvane/", "data/Orvane/Meeting Notes/", "data/Orvane/Meeting Notes/2025-11-02-1400/",
        "data/Orvane/ggml-small.bin", "documents/Orvane/", "documents/Orvane/2025-11-02-1400/"}},
      {"no older folder: nothing is made", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    QDir(path("documents")).removeRecursively();
    const QString legacy = path("data/Orvane/Meeting Notes");
    for (const QString& entry : c.legacy) {
      if (entry.endsWith('/')) {
        QDir().mkpath(legacy + "/" + entry);
      } else {
        QDir().mkpath(legacy);
        // Opening for writing creates an empty file.
        QFile(legacy + "/" + entry).open(QIODevice::WriteOnly);
      }
    }
    for (const QString& entry : c.existing) {
      QDir().mkpath(path(entry));
    }
    // Constructing MeetingNotes is all that runs the move.
    makeNotes();
    QStringList after;
    for (const char* top : {"data", "documents"}) {
      QDirIterator it(path(top), QDir::AllEntries | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Paths are made relative to the temporary root, with "/" marking folders as the cases do.
        after << QDir(root_.path()).relativeFilePath(info.filePath()) + (info.isDir() ? "/" : "");
      }
    }
    after.sort();
    EXPECT_EQ(after, c.after);
  }
}

} // namespace
} // namespace orvane::test
