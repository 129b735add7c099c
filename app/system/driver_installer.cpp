/*
 * Decides whether the audio plug-in bundle the application carries is installed and current, by
 * comparing the CFBundleVersion numbers of the carried bundle and of its copy in the HAL plug-in
 * folder under the system root. It can also copy that bundle into place. checkStatus reads both
 * versions and publishes a Status through setStatus, which emits statusChanged. install refuses a
 * bundle holding links that lead outside it and marks the status installing so that a second call
 * is ignored. It then runs one chain of shell steps through PrivilegedShell; on success it calls
 * the configured reload callback and checks the status again after a delay.
 */
#include "app/system/driver_installer.h"

#include "app/base/app_folders.h"
#include "platform/audio/hardware.h"
#include "platform/audio/plist.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <unistd.h>

namespace orvane {
namespace {

const QString kBundleName = QStringLiteral("OrvaneAudio.driver");
const QString kPlugInFolder = QStringLiteral("/Library/Audio/Plug-Ins/HAL");
constexpr const char* kRootVariable = "ORVANE_SYSTEM_ROOT";

// The audio server stand-in lives in this process: it reads its plug-in folder again.
void reloadInProcessAudioServer() {
  // Only a running server is restarted; one that is stopped stays stopped.
  if (!hal::server_running()) return;
  hal::stop_server();
  hal::ServerConfig config;
  config.system_root = DriverInstaller::systemRoot().toStdString();
  const std::string error = hal::start_server(config);
  if (!error.empty()) qWarning("audio server: %s", error.c_str());
}

// The added separator keeps sibling names apart: with folder "/a/b", both "/a/b" and "/a/b/c"
// match, but "/a/bc" does not.
bool within(const QString& path, const QString& folder) {
  return path == folder || path.startsWith(folder + u'/');
}

} // namespace

// The carried path is set only when the resource folder exists. Elevation is left unset, so the
// rights on the plug-in folder decide it.
DriverInstaller::DriverInstaller(QObject* parent)
    : DriverInstaller(Settings{resourceFolder().has_value()
                                   ? std::optional(*resourceFolder() + u'/' + kBundleName)
                                   : std::nullopt,
                               systemRoot(), QStringLiteral("pkexec"), std::nullopt, 2000,
                               reloadInProcessAudioServer},
                      parent) {}

DriverInstaller::DriverInstaller(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

QString DriverInstaller::systemRoot() {
  const QString set = qEnvironmentVariable(kRootVariable);
  if (!set.isEmpty()) return set;
  return appDataFolder() + QStringLiteral("/system");
}

void DriverInstaller::shareSystemRootWithAudioServer() {
  // A value already set, even one chosen by the user, is kept.
  if (qEnvironmentVariableIsEmpty(kRootVariable)) {
    qputenv(kRootVariable, QFile::encodeName(systemRoot()));
  }
}

std::optional<QString> DriverInstaller::resourceFolder() {
  if (QCoreApplication::instance() == nullptr) return std::nullopt;
  const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/resources");
  // Without this folder the carried path stays empty, so checkStatus reports unavailable.
  if (!QFileInfo(folder).isDir()) return std::nullopt;
  return folder;
}

std::optional<qint64> DriverInstaller::bundleVersion(const QString& bundlePath) {
  QFile file(bundlePath + QStringLiteral("/Contents/Info.plist"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const std::optional<hal::plist::Value> top = hal::plist::parse(file.readAll().toStdString());
  // Anything other than a dictionary at the top level counts as no version.
  if (!top || top->dict() == nullptr) return std::nullopt;
  const hal::plist::Value* entry = top->find("CFBundleVersion");
  if (entry == nullptr || entry->string() == nullptr) return std::nullopt;
  const QString text = QString::fromStdString(*entry->string());
  // Anchored at the very end: "$" alone would also let a trailing line break through.
  static const QRegularExpression whole(
      QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
  // "42" and "-7" pass; "4.2", " 42" and "42a" do not.
  if (!whole.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 version = text.toLongLong(&ok);
  // Catches digit strings too long for qint64, such as twenty nines.
  if (!ok) return std::nullopt;
  return version;
}

QString DriverInstaller::installedPath() const {
  // An empty root is the machine's own, as for the audio server.
  const QString root = settings_.systemRoot.isEmpty() ? QStringLiteral("/")
                                                      : QDir(settings_.systemRoot).absolutePath();
  // With the root "/", the joined path "//Library/..." is cleaned to
  // "/Library/Audio/Plug-Ins/HAL/OrvaneAudio.driver". With "/tmp/r", it becomes
  // "/tmp/r/Library/Audio/Plug-Ins/HAL/OrvaneAudio.driver".
  return QDir::cleanPath(root + kPlugInFolder) + u'/' + kBundleName;
}

void DriverInstaller::setStatus(Status status) {
  status_ = std::move(status);
  // Emitted even when the new status equals the old one.
  emit statusChanged();
}

void DriverInstaller::checkStatus() {
  using Kind = Status::Kind;
  const std::optional<qint64> carried =
      settings_.carriedPath ? bundleVersion(*settings_.carriedPath) : std::nullopt;
  // Without a readable carried version there is nothing to compare against, whatever is installed.
  if (!carried) return setStatus({Kind::unavailable, {}});
  const std::optional<qint64> installed = bundleVersion(installedPath());
  if (!installed) return setStatus({Kind::notInstalled, {}});
  // Equal or higher counts as current: installed 5 against carried 3 is current, installed 2
  // against carried 3 is outdated.
  setStatus({*installed >= *carried ? Kind::current : Kind::outdated, {}});
}

std::optional<QString> DriverInstaller::linkLeavingBundle() const {
  // Requires a carried path; install checks for one before calling this.
  const QString bundle = QFileInfo(*settings_.carriedPath).canonicalFilePath();
  QDirIterator it(*settings_.carriedPath,
                  QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo entry(it.next());
    if (!entry.isSymLink()) continue;
    // Judged by where the link points, resolved as far as it exists.
    const QString target = QFileInfo(entry.symLinkTarget()).canonicalFilePath();
    // A dangling link canonicalises to an empty string and is reported as well.
    if (target.isEmpty() || !within(target, bundle)) return entry.filePath();
  }
  return std::nullopt;
}

void DriverInstaller::install(std::function<void()> then) {
  using Kind = Status::Kind;
  // Returns without calling `then`, as the header states.
  if (!settings_.carriedPath) return;
  // A second click while copying would interleave two remove-and-copy sequences.
  if (status_.kind == Kind::installing) return;
  if (const std::optional<QString> link = linkLeavingBundle()) {
    setStatus({Kind::failed,
               QStringLiteral("the plug-in to install holds a link that leads outside it: %1")
                   .arg(*link)});
    if (then) then();
    return;
  }
  setStatus({Kind::installing, {}});

  const QString installed = installedPath();
  const QString folder = QFileInfo(installed).path();
  // An explicit Settings value overrides the check on the folder's rights.
  const bool elevate = settings_.elevate.value_or(PrivilegedShell::needsElevation(folder));
  const QString q = PrivilegedShell::quote(installed);
  // Joined with "&&", so a failing step stops the rest; if mkdir fails, rm never runs.
  QStringList steps{
      QStringLiteral("/bin/mkdir -p ") + PrivilegedShell::quote(folder),
      QStringLiteral("/bin/rm -rf ") + q,
      // -P: links inside the bundle are copied as links, never followed.
      QStringLiteral("/bin/cp -R -P ") + PrivilegedShell::quote(*settings_.carriedPath) + u' ' + q,
  };
  // Only root can give the copy to root; a user's own root keeps the user as owner.
  if (elevate || geteuid() == 0) steps << QStringLiteral("/bin/chown -R root:root ") + q;
  steps << QStringLiteral("/bin/chmod -R 755 ") + q;

  // `this` is passed as the context for the callback.
  PrivilegedShell(settings_.elevator)
      .run(steps.join(QStringLiteral(" && ")), elevate, this,
           [this, then = std::move(then)](const ShellOutcome& outcome) {
             if (!outcome.failure) {
               if (settings_.reloadAudioServer) settings_.reloadAudioServer();
               // The installing status lasts until this delayed check, and `then` waits for it
               // too.
               QTimer::singleShot(settings_.recheckDelayMs, this, [this, then] {
                 checkStatus();
                 if (then) then();
               });
               return;
             }
             const QString& message = outcome.failure->description;
             // A cancellation is recognised by its flag or by either spelling in the message. It
             // restores the status found on disk instead of reporting a failure.
             if (outcome.cancelled || message.contains(QStringLiteral("canceled")) ||
                 message.contains(QStringLiteral("cancelled"))) {
               checkStatus();
             } else {
               setStatus({Kind::failed, message});
             }
             // Runs on both the cancelled path and the failed path.
             if (then) then();
           });
}

} // namespace orvane
