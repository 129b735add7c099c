/*
 * Test helpers: a child process driven through pipes, a UDP socket bound to a loopback port the
 * kernel picks, and hex text for byte vectors. Child forks and runs argv[0]; the child reads stdin
 * from one pipe and writes both stdout and stderr into another. Output piles up in output_
 * whenever wait_for_output or output pulls it through read_available. The destructor kills and
 * reaps the child. LoopbackSocket binds port 0 and reads back the port it was given.
 */
#include "core/link/tests/dtls_test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kp::testing {

Child::Child(const std::vector<std::string>& argv) {
  int in_pipe[2], out_pipe[2];
  // If either pipe fails, pid_ stays -1, so running() is false and the destructor has nothing to
  // kill.
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // Stderr shares the output pipe, so a tool's diagnostics show up in output_ as well.
    dup2(out_pipe[1], 2);
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails; _exit leaves the parent's copied stdio buffers and atexit
    // handlers alone.
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  // With SIGPIPE ignored, writing to a child that has exited fails with an error instead of ending
  // the test process.
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void Child::write(const std::string& text) {
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

bool Child::read_available(int timeout_ms) {
  pollfd p{out_, POLLIN, 0};
  // A poll timeout counts as "still open", so wait_for_output keeps polling every 20 ms.
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n > 0) output_.append(buf, size_t(n));
  // A read of 0 means end of file: the child closed its output, so false ends the wait. EINTR
  // counts as open.
  return n > 0 || (n < 0 && errno == EINTR);
}

bool Child::wait_for_output(const std::string& text) {
  while (output_.find(text) == std::string::npos)
    if (!read_available(20)) return output_.find(text) != std::string::npos;
  return true;
}

std::string Child::output() {
  // A zero timeout only collects a chunk of at most 4096 bytes that is already waiting.
  read_available(0);
  return output_;
}

LoopbackSocket::LoopbackSocket() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // port_ stays 0 if socket, bind or getsockname fails; the tests check for a nonzero port.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) close(fd_);
}

// The socket closes on return, so the port is free again but not reserved.
uint16_t free_udp_port() { return LoopbackSocket().port(); }

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    // The high nibble comes first: byte 0xa5 gives "a5".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

} // namespace kp::testing
