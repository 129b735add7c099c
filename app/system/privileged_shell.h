// Runs one /bin/sh command with the rights its target needs: directly when the target folder is
// writable (or the program runs as root), otherwise through the desktop's elevation helper
// (pkexec), whose dismissed prompt counts as cancelled. The process runs beside the main thread;
// its outcome is delivered on the main thread.
#pragma once

#include "app/base/app_error.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace orvane {

struct ShellOutcome {
  // None when the command succeeded; otherwise what it wrote to its error output, or
  // "unknown error".
  std::optional<AppError> failure;
  bool cancelled = false; // the user dismissed the elevation prompt
  bool elevated = false;
};

class PrivilegedShell {
public:
  // `elevator`: the program that runs a command as root after asking the user.
  explicit PrivilegedShell(QString elevator = QStringLiteral("pkexec"));

  // One single-quoted shell word holding `text` exactly, whatever it contains.
  static QString quote(const QString& text);

  // Whether a command writing under `target` needs the elevator.
  static bool needsElevation(const QString& target);

  // Runs `command` (built by the caller from quoted words); `done` is called once, on the thread
  // of `context`, unless `context` is gone by then.
  void run(const QString& command, bool elevate, QObject* context,
           std::function<void(const ShellOutcome&)> done) const;

private:
  QString elevator_;
};

} // namespace orvane
