#pragma once

// A UDP relay between phones and a desktop port on 127.0.0.1, each phone
// address with its own upstream socket (so the desktop sees it as its own
// association). Phones reach it at 127.0.0.1 unless another front address is
// given, which keeps the relay to that one family ("::" is IPv6 only). cut()
// makes the link go dark in both directions without any endpoint noticing, as
// a lost Wi-Fi would.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kp::test {

class UdpRelay {
public:
  explicit UdpRelay(uint16_t desktop_port, const char* front = "127.0.0.1", uint16_t front_port = 0)
      : desktop_port_(desktop_port) {
    front_ = bound_socket(front, front_port);
    port_ = bound_port(front_);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (auto& [key, fd] : upstream_) ::close(fd);
  }

  uint16_t port() const { return port_; }
  void cut(bool on) { cut_ = on; }
  void set_desktop_port(uint16_t port) { desktop_port_ = port; }

  // A socket at address and port that takes every datagram and never answers; -1 when the
  // address is not numeric. The caller closes it.
  static int black_hole(const char* address, uint16_t port) { return bound_socket(address, port); }
  static uint16_t bound_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

private:
  static int bound_socket(const char* address, uint16_t port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    } else {
      return -1;
    }
    const int fd = ::socket(a.ss_family, SOCK_DGRAM, 0);
    const int on = 1;
    if (a.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    return fd;
  }

  static std::string key_of(const sockaddr_storage& a, socklen_t len) {
    return std::string(reinterpret_cast<const char*>(&a), len);
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    std::map<int, std::pair<sockaddr_storage, socklen_t>> phone_of; // upstream fd -> phone
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& [key, fd] : upstream_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (const pollfd& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || cut_) continue;
        if (p.fd == front_) {
          int& up = upstream_[key_of(from, len)];
          if (up == 0) {
            up = bound_socket("127.0.0.1", 0);
            phone_of[up] = {from, len};
          }
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(desktop_port_.load());
          ::sendto(up, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        } else {
          const auto& [phone, phone_len] = phone_of[p.fd];
          ::sendto(front_, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&phone), phone_len);
        }
      }
    }
  }

  std::atomic<uint16_t> desktop_port_;
  int front_ = -1;
  uint16_t port_ = 0;
  std::map<std::string, int> upstream_; // relay thread only, until the destructor
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace kp::test
