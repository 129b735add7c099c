#include "app/shell/termination_signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane {

namespace {

int g_writeFd = -1;

void onSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal number waiting to be drained: this one may be lost.
  if (g_writeFd >= 0) [[maybe_unused]]
    auto n = ::write(g_writeFd, &number, 1);
  errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
  // Cannot fail on a socket just made; without it a full pipe would block the handler.
  ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  g_writeFd = fds_[1];
  notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Fails only for an invalid signal number or action, and these two are fixed and valid.
  for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
  g_writeFd = -1;
  // A close that fails still releases the descriptor; nothing is left to do about it.
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void TerminationSignals::drain() {
  unsigned char number = 0;
  while (::read(fds_[0], &number, 1) == 1) emit received(number);
}

} // namespace orvane
