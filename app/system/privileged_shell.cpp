/*
 * Runs one /bin/sh -c command as a QProcess, optionally through the elevator program, and turns
 * its end into a ShellOutcome for the caller's callback. quote builds the single-quoted words of
 * the command, and needsElevation decides whether the elevator is wanted. run starts the process
 * and connects two handlers, one for a finished process and one for a failed start. Each handler
 * deletes the process later and then calls the shared callback.
 */
#include "app/system/privileged_shell.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <memory>
#include <unistd.h>

namespace orvane {
namespace {

// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int kElevationDismissed = 126;

} // namespace

PrivilegedShell::PrivilegedShell(QString elevator) : elevator_(std::move(elevator)) {}

QString PrivilegedShell::quote(const QString& text) {
  QString out = text;
  // Each ' becomes '\'' (close the quote, add an escaped quote, reopen). For example, it's becomes
  // 'it'\''s'. Inside single quotes nothing else is special, so every other character passes
  // unchanged.
  out.replace(u'\'', QStringLiteral("'\\''"));
  return u'\'' + out + u'\'';
}

bool PrivilegedShell::needsElevation(const QString& target) {
  if (geteuid() == 0) return false;
  // The nearest folder that exists decides: the command creates what is missing below it.
  QString path = QDir::cleanPath(target);
  // Walks up to the nearest existing folder; for /usr/lib/not-made the check lands on /usr/lib.
  // The stop at / ends the loop even when nothing on the path exists.
  while (!QFileInfo::exists(path) && path != QStringLiteral("/")) {
    path = QFileInfo(path).path();
  }
  return !QFileInfo(path).isWritable();
}

void PrivilegedShell::run(const QString& command, bool elevate, QObject* context,
                          std::function<void(const ShellOutcome&)> done) const {
  auto* process = new QProcess(context);
  QStringList arguments{QStringLiteral("-c"), command};
  QString program = QStringLiteral("/bin/sh");
  if (elevate) {
    // With elevation, the call becomes elevator /bin/sh -c command, so the elevator runs the shell
    // with its rights.
    arguments.prepend(program);
    program = elevator_;
  }
  // Held in a shared_ptr so both handlers below call the one callback without each keeping its own
  // copy.
  auto finish = std::make_shared<std::function<void(const ShellOutcome&)>>(std::move(done));
  QObject::connect(process, &QProcess::finished, context,
                   [process, elevate, finish](int code, QProcess::ExitStatus status) {
                     ShellOutcome outcome;
                     outcome.elevated = elevate;
                     // Exit 126 counts as cancelled only for elevated runs. failure is still set
                     // below, because the code is non-zero.
                     outcome.cancelled =
                         elevate && status == QProcess::NormalExit && code == kElevationDismissed;
                     // A crash or any non-zero exit is a failure, and its message is the trimmed
                     // error output.
                     if (status != QProcess::NormalExit || code != 0) {
                       QString message =
                           QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
                       if (message.isEmpty()) message = QStringLiteral("unknown error");
                       outcome.failure = AppError{QStringLiteral("shell"), code, message};
                     }
                     // deleteLater, not delete, because this runs inside a signal of the process
                     // itself.
                     process->deleteLater();
                     (*finish)(outcome);
                   });
  QObject::connect(process, &QProcess::errorOccurred, context,
                   [process, finish, program](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return; // finished reports the rest
                     ShellOutcome outcome;
                     outcome.failure =
                         AppError{QStringLiteral("shell"), 0,
                                  QStringLiteral("%1 could not be started").arg(program)};
                     process->deleteLater();
                     (*finish)(outcome);
                   });
  process->start(program, arguments);
}

} // namespace orvane
