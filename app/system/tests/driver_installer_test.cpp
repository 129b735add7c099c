// The installer with real copies through a real /bin/sh into temporary system roots, and the
// real stand-in audio server loading what it installed.
#include "app/base/tests/qt_app.h"
#include "app/system/driver_installer.h"
#include "platform/audio/hardware.h"
#include "platform/audio/testing.h"
#include "testing/test_threads.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using Kind = DriverInstaller::Status::Kind;

// Holds a single quote, double quotes, a backslash, $HOME, backticks and a line break, each
// special to the shell unless quoted. The tests use it both in folder names and as quote input.
const QString kAwkward = QStringLiteral("it's \"a\" \\ $HOME `id`\nnew line");

// Creates bundle/Contents/Info.plist with the given text. A failed ASSERT here returns only from
// this helper, not from the calling test.
void writeBundle(const QString& bundle, const QString& plist) {
  ASSERT_TRUE(QDir().mkpath(bundle + "/Contents"));
  QFile f(bundle + "/Contents/Info.plist");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(plist.toUtf8());
}

// Wraps value as the CFBundleVersion entry of a one-dict plist; for example, <string>3</string>
// gives version 3.
QString versionPlist(const QString& value) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>" + value +
         "</dict></plist>";
}

// An installer carrying a bundle of version 3, installing under "root" in `dir`.
DriverInstaller::Settings carryingVersion3(const QTemporaryDir& dir) {
  DriverInstaller::Settings s;
  s.carriedPath = dir.path() + "/app/OrvaneAudio.driver";
  writeBundle(*s.carriedPath, versionPlist("<string>3</string>"));
  s.systemRoot = dir.path() + "/root";
  return s;
}

// Copies the driver bundle built for the tests with cp -R into folder and returns the copy's path.
QString copyOfBuiltBundle(const QString& folder) {
  const QString target = folder + "/OrvaneAudio.driver";
  QDir().mkpath(folder);
  QProcess cp;
  cp.start("/bin/cp", {"-R", QString::fromStdString(hal::testing::built_driver_bundle()), target});
  cp.waitForFinished(-1);
  return target;
}

// Waits for the completion of one install; false when it never came.
bool installAndWait(DriverInstaller& installer, int* completions) {
  // The flag is set by the completion callback. qWaitFor keeps the event loop turning so the shell
  // process's signals can arrive.
  bool done = false;
  installer.install([&] {
    ++*completions;
    done = true;
  });
  return QTest::qWaitFor([&] { return done; }, kp::test::kNoDeadlineMs);
}

// Each row goes through quote into a real sh printf %s, which must print it back unchanged. The
// empty row checks that '' still gives one empty argument.
TEST(PrivilegedShellQuote, KeepsEveryCharacterThroughARealShell) {
  const QString rows[] = {"plain", "with space",  "it's", "\"double\"", "back\\slash", "$HOME",
                          "`id`",  "line\nbreak", "'",    "",           kAwkward};
  for (const QString& text : rows) {
    QProcess sh;
    sh.start("/bin/sh", {"-c", "printf %s " + PrivilegedShell::quote(text)});
    ASSERT_TRUE(sh.waitForFinished(-1));
    EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), text);
  }
}

// A path not yet made inside a writable temporary folder needs no elevation, because the nearest
// existing folder decides.
TEST(PrivilegedShellElevation, IsNeededOnlyWhereTheProgramCannotWrite) {
  QTemporaryDir dir;
  EXPECT_FALSE(PrivilegedShell::needsElevation(dir.path() + "/not/yet/made"));
  // The root user writes everywhere; anyone else needs help for the machine's own folders.
  EXPECT_EQ(PrivilegedShell::needsElevation("/usr/lib/not-made"), geteuid() != 0);
}

// Only a <string> whose whole text is a decimal number, with an optional leading +, gives a
// version. Blanks, raw or escaped line breaks, a decimal point, another element type, a missing
// key, a wrong top-level type or a non-plist all give none.
TEST(BundleVersion, IsAWholeDecimalTextOrNothing) {
  QTemporaryDir dir;
  const struct {
    const char* what;
    QString plist;
    std::optional<qint64> version;
  } rows[] = {
      {"whole", versionPlist("<string>3</string>"), 3},
      {"signed", versionPlist("<string>+4</string>"), 4},
      {"decimal point", versionPlist("<string>1.2</string>"), std::nullopt},
      {"trailing line break", versionPlist("<string>3\n</string>"), std::nullopt},
      {"escaped trailing line break", versionPlist("<string>3&#10;</string>"), std::nullopt},
      {"leading blank", versionPlist("<string> 3</string>"), std::nullopt},
      {"not a number", versionPlist("<string>three</string>"), std::nullopt},
      {"not text", versionPlist("<integer>3</integer>"), std::nullopt},
      {"empty", versionPlist("<string></string>"), std::nullopt},
      {"missing entry",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key>"
       "<string>x</string></dict></plist>",
       std::nullopt},
      {"top-level array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
       std::nullopt},
      {"not a property list", "CFBundleVersion = 3", std::nullopt},
  };
  int i = 0;
  for (const auto& r : rows) {
    const QString bundle = dir.path() + QStringLiteral("/b%1.driver").arg(i++);
    writeBundle(bundle, r.plist);
    EXPECT_EQ(DriverInstaller::bundleVersion(bundle), r.version) << r.what;
  }
  // A bundle with no Info.plist at all also gives none.
  EXPECT_EQ(DriverInstaller::bundleVersion(dir.path() + "/missing.driver"), std::nullopt);
}

// An installed version at or above the carried one is current, and a lower one is outdated. An
// installed version that cannot be read counts as not installed. An unreadable or absent carried
// copy makes the status unavailable.
TEST(DriverInstallerStatus, ComparesTheInstalledVersionWithTheCarriedOne) {
  const struct {
    std::optional<QString> carried; // version text; none: no carried copy
    std::optional<QString> installed;
    Kind kind;
  } rows[] = {
      {"3", std::nullopt, Kind::notInstalled},
      {"3", "2", Kind::outdated},
      {"3", "3", Kind::current},
      {"3", "4", Kind::current},
      {"3", "1.2", Kind::notInstalled},
      {"x", "3", Kind::unavailable},
      {std::nullopt, "3", Kind::unavailable},
  };
  for (const auto& r : rows) {
    QTemporaryDir dir;
    DriverInstaller::Settings s;
    s.systemRoot = dir.path() + "/root";
    if (r.carried) {
      s.carriedPath = dir.path() + "/app/OrvaneAudio.driver";
      writeBundle(*s.carriedPath, versionPlist("<string>" + *r.carried + "</string>"));
    }
    if (r.installed) {
      writeBundle(s.systemRoot + "/Library/Audio/Plug-Ins/HAL/OrvaneAudio.driver",
                  versionPlist("<string>" + *r.installed + "</string>"));
    }
    DriverInstaller installer(s);
    EXPECT_EQ(installer.status().kind, Kind::unavailable); // until the first check
    installer.checkStatus();
    EXPECT_EQ(installer.status().kind, r.kind) << r.carried.value_or("-").toStdString() << " / "
                                               << r.installed.value_or("-").toStdString();
  }
}

// Both the carried and the system paths contain kAwkward, so the copy only succeeds if every path
// word reaches the shell intact.
TEST(DriverInstallerInstall, CopiesTheBuiltBundleIntoAwkwardFoldersAndTheServerLoadsIt) {
  testing::qtApp();
  QTemporaryDir dir;
  DriverInstaller::Settings s;
  s.carriedPath = copyOfBuiltBundle(dir.path() + "/app " + kAwkward + "/resources");
  s.systemRoot = dir.path() + "/root " + kAwkward;
  s.recheckDelayMs = 300;
  int reloads = 0;
  // Stands in for the audio server reload by restarting the test server on the same root, so it
  // loads what was installed. reloads counts the calls.
  s.reloadAudioServer = [&] {
    ++reloads;
    hal::stop_server();
    ASSERT_EQ(hal::start_server({s.systemRoot.toStdString()}), "");
  };
  ASSERT_EQ(hal::start_server({s.systemRoot.toStdString()}), "");
  // Before installing, the server exposes no plug-in with devices.
  EXPECT_TRUE(hal::loaded_plugins().empty() || hal::loaded_plugins().front().device_ids.empty());

  DriverInstaller installer(s);
  installer.checkStatus();
  EXPECT_EQ(installer.status().kind, Kind::notInstalled);
  int completions = 0;
  bool installingAfterTheCopy = false;
  installer.install([&] { ++completions; });
  EXPECT_EQ(installer.status().kind, Kind::installing);
  installer.install([&] { ++completions; }); // a second click while installing: ignored
  ASSERT_TRUE(QTest::qWaitFor([&] { return reloads == 1; }, kp::test::kNoDeadlineMs));
  // Sampled right after the reload: the status must still be installing, because recheckDelayMs of
  // 300 holds back the re-check.
  installingAfterTheCopy = installer.status().kind == Kind::installing;
  ASSERT_TRUE(QTest::qWaitFor([&] { return completions > 0; }, kp::test::kNoDeadlineMs));
  // An extra wait so that a second completion, from the ignored second install call, would be
  // counted.
  QTest::qWait(100);
  EXPECT_TRUE(installingAfterTheCopy); // the re-check waits for the server to settle
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(installer.status().kind, Kind::current);

  const QString installed = installer.installedPath();
  EXPECT_TRUE(installed.startsWith(s.systemRoot));
  // Masking with 0x7777 keeps all of Qt's owner, user, group and other bits. The expected set is
  // read, write and execute for owner and user, and read and execute for group and others, as with
  // mode 755.
  EXPECT_EQ(QFileInfo(installed + "/Contents/Info.plist").permissions() & 0x7777,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup |
                QFile::ReadOther | QFile::ExeOther);
  bool loaded = false;
  // Loaded means at least one plug-in exposes at least one device.
  for (const auto& p : hal::loaded_plugins()) loaded |= !p.device_ids.empty();
  EXPECT_TRUE(loaded);
  hal::stop_server();
}

// Each row writes a fake elevator script. The test expects exit 126 and a dismissed-request
// message both to leave the checked status, notInstalled, with no message. Other failures become
// failed with the error output, or with "unknown error" when the script printed none.
TEST(DriverInstallerInstall, ACancelledPromptShowsTheCheckedStateAndAFailureItsMessage) {
  testing::qtApp();
  QTemporaryDir dir;
  const QString elevator = dir.path() + "/elevator";
  const struct {
    const char* script;
    DriverInstaller::Status status;
  } rows[] = {
      {"exit 126", {Kind::notInstalled, {}}}, // the user dismissed the prompt
      {"echo 'Request dismissed: cancelled by the user' >&2; exit 1", {Kind::notInstalled, {}}},
      {"echo 'Not authorized' >&2; exit 127", {Kind::failed, "Not authorized"}},
      {"exit 1", {Kind::failed, "unknown error"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    QFile f(elevator);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray("#!/bin/sh\n") + r.script + "\n");
    f.close();
    // The script must be executable to be started as a program.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    DriverInstaller::Settings s = carryingVersion3(dir);
    s.elevator = elevator;
    s.elevate = true;
    DriverInstaller installer(s);
    int completions = 0;
    ASSERT_TRUE(installAndWait(installer, &completions));
    // Compares kind and message together.
    EXPECT_EQ(installer.status(), r.status);
    EXPECT_EQ(completions, 1);
  }
}

TEST(DriverInstallerInstall, AFailingCopyReportsTheShellsMessage) {
  testing::qtApp();
  QTemporaryDir dir;
  DriverInstaller::Settings s = carryingVersion3(dir);
  // A plain file named Library stands where the plug-in folders must be made, so mkdir fails and
  // its error becomes the status message.
  QFile blocker(s.systemRoot + "/Library"); // a file where the plug-in folder must go
  QDir().mkpath(s.systemRoot);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  DriverInstaller installer(s);
  int completions = 0;
  ASSERT_TRUE(installAndWait(installer, &completions));
  EXPECT_EQ(installer.status().kind, Kind::failed);
  EXPECT_TRUE(installer.status().message.contains("mkdir"))
      << installer.status().message.toStdString();
}

TEST(DriverInstallerInstall, ABundleWithALinkLeadingOutsideIsRefusedAndInnerLinksStayLinks) {
  testing::qtApp();
  QTemporaryDir dir;
  DriverInstaller::Settings s = carryingVersion3(dir);
  // No delay, so the status re-check follows the copy at once.
  s.recheckDelayMs = 0;
  // A relative link that stays inside the bundle, which the installed copy must keep as a link.
  ASSERT_TRUE(QFile::link("Info.plist", *s.carriedPath + "/Contents/Inner.plist"));
  {
    // An absolute link to outside the bundle makes install fail before any shell runs. Right after
    // install returns, the status is already failed, the completion is already counted and nothing
    // is installed.
    ASSERT_TRUE(QFile::link(dir.path() + "/secret", *s.carriedPath + "/Contents/Leak"));
    DriverInstaller installer(s);
    int completions = 0;
    installer.install([&] { ++completions; });
    EXPECT_EQ(installer.status().kind, Kind::failed);
    EXPECT_TRUE(installer.status().message.contains("Leak"));
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(QFileInfo::exists(installer.installedPath()));
    // Removed so the second installer below sees a bundle without the outside link.
    QFile::remove(*s.carriedPath + "/Contents/Leak");
  }
  DriverInstaller installer(s);
  int completions = 0;
  ASSERT_TRUE(installAndWait(installer, &completions));
  EXPECT_EQ(installer.status().kind, Kind::current);
  EXPECT_TRUE(QFileInfo(installer.installedPath() + "/Contents/Inner.plist").isSymLink());
}

TEST(DriverInstallerInstall, WithoutACarriedCopyNothingHappensAndNoCompletionComes) {
  testing::qtApp();
  // Default settings carry no bundle, so install does nothing and the status stays unavailable.
  DriverInstaller installer(DriverInstaller::Settings{});
  int completions = 0;
  installer.install([&] { ++completions; });
  // A short wait that gives any queued completion a chance to arrive.
  QTest::qWait(50);
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(installer.status().kind, Kind::unavailable);
}

} // namespace
} // namespace orvane
