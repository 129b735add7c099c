#pragma once

// Shared helpers of the DTLS tests: keys, a listener that collects what it accepts, a
// receiver that records datagrams, and a child process with pipes for the OpenSSL tools.

#include "core/link/dtls_listener.h"
#include "core/link/dtls_transport.h"
#include "testing/test_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp::testing {

inline std::vector<uint8_t> key_of(size_t len, uint8_t seed) {
  std::vector<uint8_t> key(len);
  for (size_t i = 0; i < len; ++i) key[i] = uint8_t(seed + i * 7);
  return key;
}

inline DtlsCredentials credentials(std::vector<uint8_t> key) {
  DtlsCredentials c;
  c.key = std::move(key);
  return c;
}

// Polls cond every few milliseconds until it holds: no deadline but the test program's own
// timeout. Returns true, so that a check reads as what it waits for.
inline bool eventually(const std::function<bool()>& cond) {
  test::wait_until(cond);
  return true;
}

// Records every datagram delivered to it.
struct Inbox {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> datagrams;

  static void on_datagram(const uint8_t* data, size_t len, void* ctx) {
    auto* self = static_cast<Inbox*>(ctx);
    std::lock_guard lock(self->mutex);
    self->datagrams.emplace_back(data, data + len);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return datagrams.size();
  }
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lock(mutex);
    return datagrams;
  }
};

// A listener whose accepted transports echo every datagram back.
struct EchoServer {
  // A transport's callback context: it outlives the transport, which a test may let go of
  // while a datagram is being delivered.
  struct Echo {
    std::weak_ptr<DtlsTransport> transport;
  };

  std::mutex mutex;
  std::deque<Echo> echoes; // before accepted: outlives every transport
  std::vector<std::shared_ptr<DtlsTransport>> accepted;
  DtlsListener listener; // last: stopped before what on_transport fills goes away

  ~EchoServer() {
    listener.stop();
    std::vector<std::shared_ptr<DtlsTransport>> alive;
    {
      std::lock_guard lock(mutex);
      for (auto& e : echoes)
        if (auto transport = e.transport.lock()) alive.push_back(std::move(transport));
    }
    // An echo under way may hold a transport's last reference, so its release does not wait
    // for that echo; a close does, and then the contexts can go.
    for (auto& transport : alive) transport->close();
  }

  static void echo(const uint8_t* data, size_t len, void* ctx) {
    if (auto transport = static_cast<Echo*>(ctx)->transport.lock()) transport->send(data, len);
  }
  static void on_transport(std::shared_ptr<DtlsTransport> transport, void* ctx) {
    auto* self = static_cast<EchoServer*>(ctx);
    std::lock_guard lock(self->mutex);
    self->echoes.push_back(Echo{transport});
    transport->set_receive_callback(&echo, &self->echoes.back());
    self->accepted.push_back(std::move(transport));
  }
  std::string listen(const std::vector<uint8_t>& key, uint16_t port = 0,
                     const std::string& name = "") {
    return listener.listen(port, credentials(key), &on_transport, this, name);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return accepted.size();
  }
  void release_all() {
    std::vector<std::shared_ptr<DtlsTransport>> gone;
    {
      std::lock_guard lock(mutex);
      gone.swap(accepted);
    }
  }
};

// A listener whose first `slow` accepted transports take `work` over each datagram (phones whose
// desktop-side work is slow) and whose later ones echo; it counts the slow datagrams done.
struct SlowPhonesDesktop {
  SlowPhonesDesktop(size_t slow, std::chrono::milliseconds work) : slow(slow), work(work) {}

  const size_t slow;
  const std::chrono::milliseconds work;
  std::atomic<size_t> slow_done{0};
  std::mutex mutex;
  std::deque<EchoServer::Echo> echoes; // before accepted: outlives every transport
  std::vector<std::shared_ptr<DtlsTransport>> accepted;
  DtlsListener listener; // last: stopped before what on_transport fills goes away

  static void slow_receiver(const uint8_t*, size_t, void* ctx) {
    auto* self = static_cast<SlowPhonesDesktop*>(ctx);
    std::this_thread::sleep_for(self->work);
    self->slow_done++;
  }
  static void on_transport(std::shared_ptr<DtlsTransport> transport, void* ctx) {
    auto* self = static_cast<SlowPhonesDesktop*>(ctx);
    std::lock_guard lock(self->mutex);
    if (self->accepted.size() < self->slow)
      transport->set_receive_callback(&slow_receiver, self);
    else
      transport->set_receive_callback(&EchoServer::echo, &self->echoes.emplace_back(transport));
    self->accepted.push_back(std::move(transport));
  }
  std::string listen(const std::vector<uint8_t>& key) {
    return listener.listen(0, credentials(key), &on_transport, this, "");
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return accepted.size();
  }
  // Stops the slow work and the listener, then closes every transport: no echo is under way
  // once it returns, and the echoes' contexts can go.
  void stop() {
    {
      std::lock_guard lock(mutex);
      for (size_t p = 0; p < slow && p < accepted.size(); ++p)
        accepted[p]->set_receive_callback(nullptr, nullptr);
    }
    listener.stop();
    for (auto& transport : accepted) transport->close();
  }
};

// A child process with its stdin and stdout on pipes; killed when destroyed.
class Child {
public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  bool running() const { return pid_ > 0; }
  void write(const std::string& text);
  // Waits until the output so far contains text; false once the output ended without it.
  bool wait_for_output(const std::string& text);
  std::string output();

private:
  // False once the child's output has ended.
  bool read_available(int timeout_ms);
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// A UDP socket bound to a free port on 127.0.0.1; closed when destroyed.
class LoopbackSocket {
public:
  LoopbackSocket();
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Left unread, it never answers: a handshake with it never completes.
using SilentPeer = LoopbackSocket;

// A UDP port that was free a moment ago (for tools that cannot report their own).
uint16_t free_udp_port();
std::string hex(const std::vector<uint8_t>& bytes);

} // namespace kp::testing
