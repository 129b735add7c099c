// The program itself on a real X server (Xvfb): Start is pressed with the Return key, a real
// phone client streams into it with notes on, then SIGTERM or SIGINT must stop the engine
// (capture files finished) and end the process with status 0.

#include "app/base/user_defaults.h"
#include "core/client/kp_client.h"
#include "core/link/tests/real_component.h"
#include "platform/audio/testing.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kPairingKey = "process-test-pairing-key-32bytes"; // 32 bytes: no padding

quint16 freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls until done holds: no deadline but the test program's own. Returns true, so that a
// check reads as what it waits for.
bool eventually(const std::function<bool()>& done) {
  while (!done()) QThread::msleep(20);
  return true;
}

// A finished capture file: RIFF and data sizes rewritten to match what was written.
struct Wav {
  qint64 fileSize = 0;
  quint32 riffSize = 0;
  quint32 dataSize = 0;
};

Wav readWav(const QString& path) {
  QFile f(path);
  Wav w;
  if (!f.open(QIODevice::ReadOnly)) return w;
  const QByteArray head = f.read(44);
  w.fileSize = f.size();
  if (head.size() == 44) {
    std::memcpy(&w.riffSize, head.constData() + 4, 4);
    std::memcpy(&w.dataSize, head.constData() + 40, 4);
  }
  return w;
}

struct ClientDeleter {
  void operator()(kp_client* c) const { kp_client_destroy(c); }
};

class DesktopProgram : public ::testing::Test {
protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
      KP_CANNOT_RUN("Xvfb and xdotool are needed to show the window and press Start");
    ASSERT_TRUE(dir_.isValid());
    xvfb_.setProgram(QStringLiteral("Xvfb"));
    xvfb_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1024x800x24")});
    xvfb_.start();
    ASSERT_TRUE(xvfb_.waitForStarted(-1));
    ASSERT_TRUE(eventually([&] {
      xvfb_.waitForReadyRead(50);
      display_ += QString::fromLatin1(xvfb_.readAllStandardOutput());
      return display_.endsWith(u'\n');
    })) << "Xvfb reported no display";
    display_ = QStringLiteral(":") + display_.trimmed();
  }

  void TearDown() override {
    if (app_.state() != QProcess::NotRunning) {
      app_.kill();
      app_.waitForFinished(-1);
    }
    if (xvfb_.state() != QProcess::NotRunning) {
      xvfb_.terminate();
      xvfb_.waitForFinished(-1);
    }
  }

  QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), path("documents"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
    env.insert(QStringLiteral("ORVANE_SYSTEM_ROOT"), path("root"));
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               QStringLiteral("suppressions=" ORVANE_LSAN_SUPPRESSIONS));
    return env;
  }

  int xdotool(const QStringList& args) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(-1)) return -1;
    return p.exitCode();
  }

  // What a tool prints on the test's display: its first line, or empty when it failed.
  QString firstLineOf(const QString& program, const QStringList& args) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0) return QString();
    return QString::fromLatin1(p.readAllStandardOutput()).section(u'\n', 0, 0).trimmed();
  }

  // The program's shown window, once there is one. xdotool's search ends in an X error when a
  // window it looks at goes meanwhile (a copy just killed, a launch's passing windows): it is
  // asked again, a bounded number of times.
  QString shownWindow() const {
    QString window;
    for (int attempt = 0; window.isEmpty() && attempt < 20; ++attempt)
      window = firstLineOf(QStringLiteral("xdotool"),
                           {QStringLiteral("search"), QStringLiteral("--sync"),
                            QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                            QStringLiteral("^Orvane$")});
    return window;
  }

  void prepareSettings(quint16 port) {
    QDir().mkpath(path("runtime"));
    QFile::setPermissions(path("runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    hal::testing::install_bundle(path("root").toStdString(), hal::testing::built_driver_bundle());
    QDir().mkpath(path("config/Orvane"));
    orvane::UserDefaults defaults(path("config/Orvane/defaults.dat"));
    defaults.setValue(QStringLiteral("hasOnboarded"), true);
    defaults.setValue(QStringLiteral("port"), qint64(port));
    defaults.setValue(QStringLiteral("pairingKey"), QString::fromLatin1(kPairingKey));
    defaults.setValue(QStringLiteral("autoApprove"), true);
    defaults.setValue(QStringLiteral("notesEnabled"), true);
  }

  // The screen's windows from the top down: the name of the first named one, in front.
  QString topmost() const {
    return firstLineOf(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("xwininfo -root -children | sed -n 's/^ *0x[0-9a-f]* "
                                              "\"\\([^\"]*\\)\".*/\\1/p'")});
  }

  // Another program's window over the whole screen, named "cover".
  void coverTheScreen() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    cover_.setProcessEnvironment(env);
    cover_.start(QStringLiteral("xmessage"),
                 {QStringLiteral("-geometry"), QStringLiteral("1024x800+0+0"),
                  QStringLiteral("-name"), QStringLiteral("cover"), QStringLiteral("cover")});
    ASSERT_TRUE(cover_.waitForStarted(-1));
    ASSERT_FALSE(firstLineOf(QStringLiteral("xdotool"),
                             {QStringLiteral("search"), QStringLiteral("--sync"),
                              QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
                              QStringLiteral("^cover$")})
                     .isEmpty());
  }

  // A phone that connects to the running engine and streams a second and a half of a tone,
  // in real time, into the recording.
  void streamATone(quint16 port, std::unique_ptr<kp_client, ClientDeleter>& phone) {
    phone.reset(kp_client_create(0, 0, 0));
    ASSERT_NE(phone, nullptr);
    char err[256] = {};
    int rc = -1;
    for (int attempt = 0; attempt < 10 && rc != 0; ++attempt) {
      rc = kp_client_connect_address(phone.get(), "127.0.0.1", port,
                                     reinterpret_cast<const uint8_t*>(kPairingKey.constData()),
                                     size_t(kPairingKey.size()), "Process phone", err, sizeof err);
    }
    ASSERT_EQ(rc, 0) << err;
    ASSERT_TRUE(eventually([&] { return kp_client_state(phone.get()) == KP_CLIENT_STREAMING; }));
    float block[480];
    for (int b = 0; b < 150; ++b) {
      for (int i = 0; i < 480; ++i) block[i] = 0.3f * std::sin(float(b * 480 + i) * 0.0654f);
      kp_client_push_mic(phone.get(), block, 480);
      QThread::msleep(10);
    }
  }

  // Return presses Start while the engine is stopped. Only a mapped window can take the focus:
  // a search that also finds it before it is shown fails the focus on a busy machine.
  void startByReturn() const {
    ASSERT_EQ(xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                       QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                       QStringLiteral("^Orvane$"), QStringLiteral("windowfocus"),
                       QStringLiteral("--sync"), QStringLiteral("key"), QStringLiteral("Return")}),
              0);
  }

  void launch(QProcess& program) const { launch(program, environment()); }

  // With `env`, and with each of `readOnly` (folders) read-only to the program alone: bound
  // read-only over itself in a mount namespace of the program's own.
  static void launch(QProcess& program, const QProcessEnvironment& env,
                     const QStringList& readOnly = {}) {
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    if (readOnly.isEmpty()) {
      program.start(QStringLiteral(ORVANE_DESKTOP_PROGRAM), {});
    } else {
      const QString script = QStringLiteral(
          "while [ $# -gt 1 ]; do mount --bind -o ro \"$1\" \"$1\" || exit 97; shift; done; "
          "exec \"$1\"");
      program.start(QStringLiteral("unshare"),
                    QStringList{QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                                script, QStringLiteral("sh")}
                        << readOnly << QStringLiteral(ORVANE_DESKTOP_PROGRAM));
    }
    ASSERT_TRUE(program.waitForStarted(-1));
  }

  // The shown windows whose names match `pattern`, from xdotool, without waiting.
  QStringList windowsNamed(const QString& pattern) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--name"), pattern});
    p.waitForFinished(-1);
    return QString::fromLatin1(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
  }

  // Waits for `program` to show a window named by `pattern`, or to end, or (with
  // `orMainWindow`) to show the program's main window; the window, or empty for the others.
  QString noticeOf(QProcess& program, const QString& pattern, bool orMainWindow = false) const {
    for (;;) {
      const QStringList shown = windowsNamed(pattern);
      if (!shown.isEmpty()) return shown.first();
      if (program.waitForFinished(100) ||
          (orMainWindow && !windowsNamed(QStringLiteral("^Orvane$")).isEmpty()))
        return windowsNamed(pattern).value(0);
    }
  }

  void screenshot(const QString& name) const {
    QProcess::execute(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("xwd -display %1 -root -silent | convert xwd:- '%2' 2>/dev/null")
             .arg(display_, QStringLiteral(ORVANE_UI_SHOTS_DIR "/") + name + ".png")});
  }

  QTemporaryDir dir_;
  QProcess xvfb_;
  QProcess app_;
  QProcess cover_;
  QString display_;
};

class DesktopProcess : public DesktopProgram, public ::testing::WithParamInterface<int> {};

TEST_P(DesktopProcess, ATerminationSignalStopsTheEngineAndExitsWithStatusZero) {
  const int signal = GetParam();
  const quint16 port = freeUdpPort();
  prepareSettings(port);
  launch(app_);

  ASSERT_NO_FATAL_FAILURE(startByReturn());

  std::unique_ptr<kp_client, ClientDeleter> phone;
  ASSERT_NO_FATAL_FAILURE(streamATone(port, phone));
  if (signal == SIGTERM) {
    // The running window with its phone, for a reviewer.
    QProcess::execute(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("xwd -display %1 -root -silent | convert xwd:- '%2' 2>/dev/null")
             .arg(display_, QStringLiteral(ORVANE_UI_SHOTS_DIR "/process-running.png"))});
  }

  ASSERT_EQ(::kill(pid_t(app_.processId()), signal), 0);
  ASSERT_TRUE(app_.waitForFinished(-1));
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.exitCode(), 0);

  // The engine was stopped before the exit: the capture file's header tells what it holds.
  QStringList captures;
  QDirIterator it(path("documents"), {QStringLiteral("stream-*.wav")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) captures << it.next();
  ASSERT_EQ(captures.size(), 1);
  const Wav wav = readWav(captures.first());
  EXPECT_GT(wav.dataSize, 16000u) << "under half a second of 16 kHz audio was recorded";
  EXPECT_EQ(qint64(wav.dataSize), wav.fileSize - 44);
  EXPECT_EQ(qint64(wav.riffSize), wav.fileSize - 8);
}

INSTANTIATE_TEST_SUITE_P(Signals, DesktopProcess, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// From Stop until it is dismissed the notes sheet is the window the keys go to; Ctrl+Q there
// quits the program as from its main window.
TEST_F(DesktopProgram, CtrlQInTheNotesSheetQuits) {
  const quint16 port = freeUdpPort();
  prepareSettings(port);
  // A model file that does not load: the notes fail, and their sheet stays until dismissed.
  ASSERT_TRUE(QDir().mkpath(path("data/Orvane")));
  QFile model(path("data/Orvane/ggml-small.bin"));
  ASSERT_TRUE(model.open(QIODevice::WriteOnly));
  model.write("not a speech model");
  model.close();
  launch(app_);
  ASSERT_NO_FATAL_FAILURE(startByReturn());
  std::unique_ptr<kp_client, ClientDeleter> phone;
  ASSERT_NO_FATAL_FAILURE(streamATone(port, phone));
  // Stop, reached by Tab (help, settings, Stop) and pressed by Space.
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab"),
                     QStringLiteral("Tab"), QStringLiteral("space")}),
            0);
  // The sheet's title, with the program's name that Qt adds to a dialog's.
  const int focused =
      xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
               QStringLiteral("--name"), QStringLiteral("^Meeting notes"),
               QStringLiteral("windowfocus"), QStringLiteral("--sync")});
  ASSERT_EQ(focused, 0);
  // The sheet, for a reviewer, once it has had time to paint; no verdict waits on it.
  QProcess::execute(
      QStringLiteral("sh"),
      {QStringLiteral("-c"),
       QStringLiteral("sleep 1; DISPLAY=%1 import -window $(DISPLAY=%1 xdotool search --name "
                      "'^Meeting notes' | head -n 1) '%2' 2>/dev/null")
           .arg(display_, QStringLiteral(ORVANE_UI_SHOTS_DIR "/process-notes-sheet.png"))});
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")}), 0);
  // No deadline but the test's own: a program that goes on fails it there.
  ASSERT_TRUE(app_.waitForFinished(-1)) << "Ctrl+Q in the notes sheet did not quit";
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.exitCode(), 0);
}

// One copy per account: a second launch hands over to the running window and ends, having
// read and written nothing; a copy that was killed leaves nothing that blocks the next launch.
// Without a window manager on the test's display, "forward" is the top of the stacking order.
TEST_F(DesktopProgram, ASecondLaunchBringsTheRunningWindowForwardAndEnds) {
  if (QStandardPaths::findExecutable(QStringLiteral("xmessage")).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
    KP_CANNOT_RUN("xmessage and xwininfo are needed to cover the window and see it come forward");
  prepareSettings(freeUdpPort());
  const QByteArray settings = [&] {
    QFile f(path("config/Orvane/defaults.dat"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  launch(app_);
  const QString window = shownWindow();
  ASSERT_FALSE(window.isEmpty());

  coverTheScreen();
  ASSERT_EQ(topmost(), "cover");

  QProcess second;
  launch(second);
  ASSERT_TRUE(second.waitForFinished(-1));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(app_.state(), QProcess::Running);
  EXPECT_TRUE(eventually([&] { return topmost() == "Orvane"; }))
      << "the running window did not come forward";
  QFile f(path("config/Orvane/defaults.dat"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), settings);
  cover_.kill();
  cover_.waitForFinished(-1);

  // Killed, the first copy leaves its lock file and socket behind; the next launch runs.
  ASSERT_EQ(::kill(pid_t(app_.processId()), SIGKILL), 0);
  ASSERT_TRUE(app_.waitForFinished(-1));
  QProcess third;
  launch(third);
  EXPECT_FALSE(shownWindow().isEmpty());
  EXPECT_EQ(third.state(), QProcess::Running);
  third.kill();
  third.waitForFinished(-1);
}

// The first-run introduction is up when a second launch comes: it comes forward with its
// window, since it is what takes the keys.
TEST_F(DesktopProgram, ASecondLaunchBringsAnOpenSheetForwardWithItsWindow) {
  if (QStandardPaths::findExecutable(QStringLiteral("xmessage")).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
    KP_CANNOT_RUN("xmessage and xwininfo are needed to cover the window and see it come forward");
  prepareSettings(freeUdpPort());
  orvane::UserDefaults(path("config/Orvane/defaults.dat"))
      .setValue(QStringLiteral("hasOnboarded"), false);
  launch(app_);
  ASSERT_FALSE(shownWindow().isEmpty());
  ASSERT_TRUE(eventually([&] { return topmost() == "Welcome to Orvane"; }));
  coverTheScreen();
  ASSERT_EQ(topmost(), "cover");

  QProcess second;
  launch(second);
  ASSERT_TRUE(second.waitForFinished(-1));
  EXPECT_EQ(second.exitCode(), 0);
  ASSERT_TRUE(eventually([&] { return topmost() != "cover"; }));
  // The window's raise and the sheet's come in one turn of the first copy's event loop.
  EXPECT_EQ(topmost(), "Welcome to Orvane") << "the introduction was left under its window";
  cover_.kill();
  cover_.waitForFinished(-1);
}

// However the launches differ in their runtime folder (read-only, or another session's), they
// guard the one settings file: the second brings the first forward and ends. So they do in a
// settings folder that is read-only but holds its lock from an earlier run.
TEST_F(DesktopProgram, LaunchesOverOneSettingsFileMeetWhateverTheirRuntimeFolders) {
  prepareSettings(freeUdpPort());
  QDir().mkpath(path("runtime-ssh"));
  const struct {
    const char* name;
    QStringList firstReadOnly, secondReadOnly;
    const char* secondRuntime;
  } rows[] = {
      {"a read-only runtime folder", {path("runtime")}, {path("runtime")}, "runtime"},
      {"another session's runtime folder", {}, {}, "runtime-ssh"},
      {"a read-only settings folder", {path("config/Orvane")}, {path("config/Orvane")}, "runtime"},
  };
  // As an earlier run left it: a read-only settings folder takes no new file.
  QFile(path("config/Orvane/.defaults.dat.orvane-lock")).open(QIODevice::WriteOnly);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QProcess first;
    launch(first, environment(), r.firstReadOnly);
    const QString window = shownWindow();
    ASSERT_FALSE(window.isEmpty());

    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(r.secondRuntime));
    QProcess second;
    launch(second, env, r.secondReadOnly);
    // A second copy that runs shows a second window.
    for (;;) {
      if (second.waitForFinished(100)) break;
      ASSERT_LT(windowsNamed(QStringLiteral("^Orvane$")).size(), 2) << "a second copy runs";
    }
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished(-1);
    while (!windowsNamed(QStringLiteral("^Orvane$")).isEmpty()) QThread::msleep(20);
  }
}

// A settings folder where the lock can be neither made nor opened: the launch says so in a
// window and does not start, rather than run unguarded.
TEST_F(DesktopProgram, ALaunchThatCannotLockTheSettingsSaysSoAndDoesNotStart) {
  prepareSettings(freeUdpPort());
  const QByteArray settings = [&] {
    QFile f(path("config/Orvane/defaults.dat"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  launch(app_, environment(), {path("config/Orvane")});
  const QString notice = noticeOf(app_, QStringLiteral("^Orvane couldn't start"), true);
  ASSERT_FALSE(notice.isEmpty()) << "no window said why the program did not start";
  EXPECT_TRUE(windowsNamed(QStringLiteral("^Orvane$")).isEmpty()) << "the program started";
  screenshot(QStringLiteral("process-settings-not-guarded"));
  ASSERT_EQ(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), notice,
                     QStringLiteral("key"), QStringLiteral("Return")}),
            0);
  ASSERT_TRUE(app_.waitForFinished(-1));
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.exitCode(), 1);
  QFile f(path("config/Orvane/defaults.dat"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), settings);
}

// A first copy that holds the lock but does not answer (stopped here): the second launch says so
// in a window, and ends when it is closed.
TEST_F(DesktopProgram, ASecondLaunchThatGetsNoAnswerSaysSoInAWindow) {
  prepareSettings(freeUdpPort());
  launch(app_);
  ASSERT_FALSE(shownWindow().isEmpty());
  ASSERT_EQ(::kill(pid_t(app_.processId()), SIGSTOP), 0);

  QProcess second;
  launch(second);
  const QString notice = noticeOf(second, QStringLiteral("^Orvane isn't answering"));
  ASSERT_FALSE(notice.isEmpty()) << "the second launch ended without a word";
  screenshot(QStringLiteral("process-not-answering"));
  ASSERT_EQ(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), notice,
                     QStringLiteral("key"), QStringLiteral("Return")}),
            0);
  ASSERT_TRUE(second.waitForFinished(-1));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 1);
  ASSERT_EQ(::kill(pid_t(app_.processId()), SIGCONT), 0);
  EXPECT_EQ(app_.state(), QProcess::Running);
}

// Nothing the user keeps beside the settings is touched by a launch (here a copy made before an
// upgrade), and what is at the settings path never stops one (here a FIFO no one writes).
TEST_F(DesktopProgram, ALaunchLeavesTheUsersCopyAndIsNotStoppedByAFifo) {
  prepareSettings(freeUdpPort());
  const QString settings = path("config/Orvane/defaults.dat");
  ASSERT_TRUE(QFile::copy(settings, settings + ".backup"));
  const QByteArray backup = [&] {
    QFile f(settings + ".backup");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  ASSERT_FALSE(backup.isEmpty());
  const struct {
    const char* name;
    bool fifo;
  } rows[] = {{"the settings at their path", false}, {"a FIFO at the settings path", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.fifo) {
      ASSERT_TRUE(QFile::remove(settings));
      ASSERT_EQ(::mkfifo(QFile::encodeName(settings).constData(), 0600), 0);
    }
    QProcess first;
    launch(first);
    ASSERT_FALSE(shownWindow().isEmpty());
    QProcess second; // the first copy answers: it is not stuck at the settings
    launch(second);
    ASSERT_TRUE(second.waitForFinished(-1));
    EXPECT_EQ(second.exitCode(), 0);
    QFile f(settings + ".backup");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), backup);
    first.kill();
    first.waitForFinished(-1);
    while (!windowsNamed(QStringLiteral("^Orvane$")).isEmpty()) QThread::msleep(20);
  }
}

} // namespace
