#pragma once

// A UDP relay on 127.0.0.1 between phones and a desktop port, each phone
// address with its own upstream socket (so the desktop sees it as its own
// association). cut() makes the link go dark in both directions without any
// endpoint noticing, as a lost Wi-Fi would.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kp::test {

class UdpRelay {
public:
  explicit UdpRelay(uint16_t desktop_port) : desktop_port_(desktop_port) {
    front_ = bound_socket(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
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

private:
  static int bound_socket(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  static uint64_t key_of(const sockaddr_in& a) {
    return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    std::map<int, sockaddr_in> phone_of; // upstream fd -> phone address
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& [key, fd] : upstream_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (const pollfd& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || cut_) continue;
        if (p.fd == front_) {
          int& up = upstream_[key_of(from)];
          if (up == 0) {
            up = bound_socket(0);
            phone_of[up] = from;
          }
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(desktop_port_.load());
          ::sendto(up, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        } else {
          const sockaddr_in& phone = phone_of[p.fd];
          ::sendto(front_, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&phone), sizeof phone);
        }
      }
    }
  }

  std::atomic<uint16_t> desktop_port_;
  int front_ = -1;
  uint16_t port_ = 0;
  std::map<uint64_t, int> upstream_; // relay thread only, until the destructor
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace kp::test
