/*
 * Tests showInFileManager against a private dbus-daemon in three cases: with a fake file manager
 * registered, with nothing registered, and over an unreachable bus. A global environment creates
 * one offscreen QGuiApplication for all tests, and PrivateBus starts the daemon and hands out
 * named connections. FakeFileManager records ShowItems calls, and UrlCatcher takes over file: URLs
 * from QDesktopServices, so opened folders are recorded rather than shown.
 */
#include "app/base/tests/qt_print.h"
#include "app/system/file_manager.h"
#include "testing/test_threads.h"

#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

namespace orvane {
namespace {

// The desktop services need a GUI application; the offscreen platform needs no display.
class GuiEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // An existing QT_QPA_PLATFORM is kept; offscreen is chosen only when it is unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QGuiApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "orvane_system_file_manager_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<QGuiApplication> app_;
};

// Registered at namespace scope so gtest owns the environment and runs its SetUp before any test.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// A session bus of our own with no activatable services, so no real file manager can answer.
class PrivateBus {
public:
  bool start() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // Without dbus-daemon or a usable temporary folder the bus cannot start, and the caller then
    // skips or fails.
    if (daemon.isEmpty() || !dir_.isValid()) return false;
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // The config listens on a unix socket in the temporary folder, lets any name be owned and any
    // message be sent, and names no service folders, so nothing can be started on demand.
    f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
            dir_.path().toUtf8() +
            "</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
            "</busconfig>\n");
    f.close();
    process_.start(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    // --print-address=1 writes the bus address to standard output, so the first line read is the
    // address to connect to.
    if (!process_.waitForStarted(-1) || !process_.waitForReadyRead(-1)) return false;
    address_ = QString::fromUtf8(process_.readLine()).trimmed();
    return !address_.isEmpty();
  }

  // Each name is remembered so the destructor can disconnect it before stopping the daemon.
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    process_.terminate();
    process_.waitForFinished(-1);
  }

private:
  QTemporaryDir dir_;
  QProcess process_;
  QString address_;
  QStringList names_;
};

// Exports ShowItems under the FileManager1 interface and appends every URI it receives to shown.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
  QStringList shown;

public slots:
  void ShowItems(const QStringList& uris, const QString& /*startupId*/) { shown += uris; }
};

class UrlCatcher : public QObject {
  Q_OBJECT
public:
  QList<QUrl> opened;
  // The file handler sends QDesktopServices::openUrl calls for file: URLs to open instead of the
  // desktop; the destructor removes it.
  UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

public slots:
  void open(const QUrl& url) { opened << url; }
};

void startBusOrSkip(PrivateBus& bus) {
  if (!bus.start()) {
    // Under CI, a missing bus is a failure; elsewhere the test is skipped.
    if (!qEnvironmentVariableIsEmpty("CI"))
      FAIL() << "no private D-Bus session bus could be started";
    GTEST_SKIP() << "no private D-Bus session bus could be started";
  }
}

TEST(ShowInFileManager, AsksTheFileManagerOnTheBusToShowTheFileSelected) {
  PrivateBus bus;
  startBusOrSkip(bus);
  // FAIL and GTEST_SKIP return only from the helper, so the test checks for them itself.
  if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
  QDBusConnection service = bus.connect(QStringLiteral("file-manager"));
  FakeFileManager fileManager;
  ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                     QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
  UrlCatcher folders;

  // The space in the path must arrive percent-encoded, as the expected URI below shows.
  showInFileManager(QStringLiteral("/tmp/notes 1/meeting-notes.md"),
                    bus.connect(QStringLiteral("app")));

  EXPECT_TRUE(
      QTest::qWaitFor([&] { return !fileManager.shown.isEmpty(); }, kp::test::kNoDeadlineMs));
  EXPECT_EQ(fileManager.shown,
            QStringList{QStringLiteral("file:///tmp/notes%201/meeting-notes.md")});
  // A short wait so a fallback folder opening, if any, would be seen.
  QTest::qWait(50);
  EXPECT_TRUE(folders.opened.isEmpty());
}

TEST(ShowInFileManager, OpensTheFoldersWhenNoFileManagerAnswersOrThereIsNoBus) {
  PrivateBus bus;
  startBusOrSkip(bus);
  if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
  UrlCatcher folders;

  // No one owns the FileManager1 name on this bus, so the call returns an error and the folder is
  // opened.
  showInFileManager(QStringLiteral("/tmp/session/meeting-notes.md"),
                    bus.connect(QStringLiteral("app")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !folders.opened.isEmpty(); }, kp::test::kNoDeadlineMs));

  // An address that does not exist gives a disconnected connection, so the folder opens at once
  // without any call.
  showInFileManager(QStringLiteral("/var/tmp/other/meeting-notes.md"),
                    QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                  QStringLiteral("nowhere")));
  QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));

  EXPECT_EQ(folders.opened, (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/session")),
                                         QUrl::fromLocalFile(QStringLiteral("/var/tmp/other"))}));
}

} // namespace
} // namespace orvane

#include "file_manager_test.moc"
