#include "core/link/dtls_listener.h"
#include "core/link/tests/dtls_test_util.h"
#include "core/link/tests/real_component.h"
#include "platform/net/server_port.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace kp {
namespace {

using namespace kp::testing;

// A DTLS client driven by hand over a plain UDP socket, to show what the listener does
// with hellos from strangers before any handshake state exists.
class RawHello {
public:
  // from: the loopback address to send from (the whole of 127/8 reaches the listener).
  explicit RawHello(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ssl_ = SSL_new(context());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
  }
  ~RawHello() {
    SSL_free(ssl_);
    close(fd_);
  }
  // Sends the next flight; false when the client had nothing to say.
  bool step() {
    SSL_do_handshake(ssl_);
    return send_output();
  }
  void resend() { (void)!::send(fd_, last_.data(), last_.size(), 0); }
  // One message over the finished session.
  bool send_data(const std::vector<uint8_t>& data) {
    return SSL_write(ssl_, data.data(), int(data.size())) == int(data.size()) && send_output();
  }
  // Answers the listener, retransmitting as DTLS does, until the handshake has finished or
  // failed.
  bool finish() {
    for (;;) {
      const int done = SSL_do_handshake(ssl_);
      if (done == 1) return true;
      if (done <= 0 && SSL_get_error(ssl_, done) == SSL_ERROR_SSL) return false;
      send_output();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        uint8_t buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) BIO_write(rbio_, buf, int(n));
      } else if (DTLSv1_handle_timeout(ssl_) > 0) {
        send_output();
      }
    }
  }
  // How many datagrams from the listener wait unread; reads them.
  size_t unread() {
    size_t n = 0;
    uint8_t buf[2048];
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }
  // The next datagram from the listener, fed to the client; by default waits for it as long as
  // it takes.
  bool receive(std::vector<uint8_t>* out = nullptr, int timeout_ms = -1) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (out) out->assign(buf, buf + n);
    BIO_write(rbio_, buf, int(n));
    return true;
  }

private:
  // One for all clients: floods make hundreds of them.
  static SSL_CTX* context() {
    static SSL_CTX* ctx = [] {
      SSL_CTX* c = SSL_CTX_new(DTLS_client_method());
      SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
      SSL_CTX_set_cipher_list(c, "PSK-AES128-GCM-SHA256");
      SSL_CTX_set_psk_client_callback(
          c, [](SSL*, const char*, char* id, unsigned, unsigned char* psk, unsigned) -> unsigned {
            strcpy(id, "orvane");
            memset(psk, 1, 32);
            return 32;
          });
      return c;
    }();
    return ctx;
  }

  bool send_output() {
    char* data = nullptr;
    long len = BIO_get_mem_data(wbio_, &data);
    if (len <= 0) return false;
    last_.assign(data, data + len);
    BIO_reset(wbio_);
    return ::send(fd_, last_.data(), last_.size(), 0) == ssize_t(last_.size());
  }

  int fd_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::vector<uint8_t> last_;
};

TEST(DtlsListener, PortZeroGivesTheChosenPortOnceListenReturns) {
  EchoServer server;
  EXPECT_EQ(server.listener.port(), 0);
  ASSERT_EQ(server.listen(key_of(32, 1)), "");
  EXPECT_NE(server.listener.port(), 0);
  EXPECT_EQ(server.listener.last_error(), "");
}

TEST(DtlsListener, ShortKeyIsRefused) {
  EchoServer server;
  EXPECT_EQ(server.listen(key_of(15, 1)), "pairing key must be at least 16 bytes");
  EXPECT_EQ(server.listener.port(), 0);
  EXPECT_EQ(server.listener.last_failure(), kp::DtlsListener::Failure::other);
}

TEST(DtlsListener, BusyPortFailsListenAndKeepsTheFirstError) {
  EchoServer first, second;
  ASSERT_EQ(first.listen(key_of(32, 1)), "");
  uint16_t port = first.listener.port();
  EXPECT_EQ(second.listen(key_of(32, 1), port), "listener failed");
  EXPECT_EQ(second.listener.port(), 0);
  EXPECT_EQ(second.listener.last_error(), "listener failed");
  EXPECT_EQ(second.listener.last_failure(), kp::DtlsListener::Failure::port_taken);
  EXPECT_EQ(second.listen(key_of(32, 1), port), "listener failed");
  EXPECT_EQ(second.listener.last_error(), "listener failed");
  EXPECT_EQ(second.listener.last_failure(), kp::DtlsListener::Failure::port_taken);
  first.listener.stop();
  EXPECT_EQ(second.listen(key_of(32, 1), port), "");
  EXPECT_EQ(second.listener.last_failure(), kp::DtlsListener::Failure::none);
}

TEST(DtlsListener, StopAndRestartOnTheSamePort) {
  auto key = key_of(32, 1);
  EchoServer server;
  ASSERT_EQ(server.listen(key), "");
  uint16_t port = server.listener.port();
  {
    DtlsTransport phone;
    ASSERT_EQ(phone.connect("127.0.0.1", port, credentials(key)), "");
    ASSERT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "");
    // A wrong-key phone leaves a handshake running on the desktop.
    DtlsTransport stranger;
    ASSERT_EQ(stranger.connect("127.0.0.1", port, credentials(key_of(32, 9))), "");
    ASSERT_TRUE(eventually([&] { return server.listener.pending_handshakes() == 1; }));

    server.listener.stop();
    EXPECT_EQ(server.listener.pending_handshakes(), 0u);
    server.release_all(); // as the engine releases its phones after stopping the listener
  }
  EXPECT_EQ(server.listener.port(), port); // kept across the stop
  ASSERT_EQ(server.listen(key, port), "");
  EXPECT_EQ(server.listener.port(), port);

  DtlsTransport phone;
  ASSERT_EQ(phone.connect("127.0.0.1", port, credentials(key)), "");
  EXPECT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "");
  EXPECT_TRUE(eventually([&] { return server.count() == 1; }));
}

TEST(DtlsListener, TwoPhonesAtOnceEachOnItsOwnQueue) {
  auto key = key_of(32, 1);
  EchoServer server;
  ASSERT_EQ(server.listen(key), "");
  DtlsTransport a, b;
  Inbox inbox_a, inbox_b;
  a.set_receive_callback(&Inbox::on_datagram, &inbox_a);
  b.set_receive_callback(&Inbox::on_datagram, &inbox_b);
  ASSERT_EQ(a.connect("127.0.0.1", server.listener.port(), credentials(key)), "");
  ASSERT_EQ(b.connect("127.0.0.1", server.listener.port(), credentials(key)), "");
  ASSERT_EQ(a.wait_connected(kp::test::kNoDeadlineMs), "");
  ASSERT_EQ(b.wait_connected(kp::test::kNoDeadlineMs), "");
  ASSERT_TRUE(eventually([&] { return server.count() == 2; }));
  EXPECT_NE(server.accepted[0], server.accepted[1]);

  const uint8_t from_a[] = {'a'}, from_b[] = {'b', 'b'};
  a.send(from_a, 1);
  b.send(from_b, 2);
  ASSERT_TRUE(eventually([&] { return inbox_a.count() == 1 && inbox_b.count() == 1; }));
  EXPECT_EQ(inbox_a.take()[0], std::vector<uint8_t>({'a'}));
  EXPECT_EQ(inbox_b.take()[0], std::vector<uint8_t>({'b', 'b'}));
}

TEST(DtlsListener, EachPhonesBurstIsHeardAndEchoedInTheOrderItWasSent) {
  // Datagrams of accepted phones are decrypted on whichever network thread reads the shared
  // socket; interleaved bursts from two phones must still reach each phone's receiver in order.
  auto key = key_of(32, 1);
  EchoServer server;
  ASSERT_EQ(server.listen(key), "");
  constexpr size_t kPhones = 2, kBurst = 100;
  std::array<DtlsTransport, kPhones> phones;
  std::array<Inbox, kPhones> inboxes;
  for (size_t p = 0; p < kPhones; ++p) {
    phones[p].set_receive_callback(&Inbox::on_datagram, &inboxes[p]);
    ASSERT_EQ(phones[p].connect("127.0.0.1", server.listener.port(), credentials(key)), "");
  }
  for (auto& phone : phones) ASSERT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "");
  ASSERT_TRUE(eventually([&] { return server.count() == kPhones; }));

  for (uint8_t i = 0; i < kBurst; ++i)
    for (size_t p = 0; p < kPhones; ++p) {
      const uint8_t message[] = {static_cast<uint8_t>(p), i};
      ASSERT_TRUE(phones[p].send(message, sizeof message));
    }
  ASSERT_TRUE(
      eventually([&] { return inboxes[0].count() == kBurst && inboxes[1].count() == kBurst; }));
  for (size_t p = 0; p < kPhones; ++p) {
    const auto got = inboxes[p].take();
    for (size_t i = 0; i < kBurst; ++i)
      EXPECT_EQ(got[i], std::vector<uint8_t>({static_cast<uint8_t>(p), static_cast<uint8_t>(i)}))
          << "phone " << p << ", datagram " << i;
  }
}

// The desktop's receiver for phone 0 stalls, as the engine's does while its tick holds the
// phone's lock, and phone 0 floods its session meanwhile: every other phone is still heard and
// answered.
TEST(DtlsListener, APhoneWhoseReceiverStallsHoldsUpNoOtherPhone) {
  struct Desktop {
    std::mutex mutex;
    std::deque<EchoServer::Echo> echoes; // outlives the transports that deliver to them
    std::vector<std::shared_ptr<DtlsTransport>> accepted;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stalled{false}, resumed{false};
    DtlsListener listener;

    static void stall(const uint8_t*, size_t, void* ctx) {
      auto* self = static_cast<Desktop*>(ctx);
      if (self->stalled.exchange(true)) return;
      self->released.wait();
      self->resumed = true;
    }
    static void on_transport(std::shared_ptr<DtlsTransport> transport, void* ctx) {
      auto* self = static_cast<Desktop*>(ctx);
      std::lock_guard lock(self->mutex);
      if (self->accepted.empty())
        transport->set_receive_callback(&stall, self);
      else
        transport->set_receive_callback(&EchoServer::echo, &self->echoes.emplace_back(transport));
      self->accepted.push_back(std::move(transport));
    }
    size_t count() {
      std::lock_guard lock(mutex);
      return accepted.size();
    }
  } desktop;
  auto key = key_of(32, 1);
  ASSERT_EQ(desktop.listener.listen(0, credentials(key), &Desktop::on_transport, &desktop, ""), "");
  constexpr size_t kPhones = 4;
  std::array<DtlsTransport, kPhones> phones;
  std::array<Inbox, kPhones> inboxes;
  for (size_t p = 0; p < kPhones; ++p) {
    phones[p].set_receive_callback(&Inbox::on_datagram, &inboxes[p]);
    ASSERT_EQ(phones[p].connect("127.0.0.1", desktop.listener.port(), credentials(key)), "");
    ASSERT_EQ(phones[p].wait_connected(kp::test::kNoDeadlineMs), "");
    ASSERT_TRUE(eventually([&] { return desktop.count() == p + 1; })); // phone 0 comes first
  }

  const uint8_t hello[] = {1, 2, 3};
  ASSERT_TRUE(phones[0].send(hello, sizeof hello));
  ASSERT_TRUE(eventually([&] { return desktop.stalled.load(); }));
  for (int i = 0; i < 2000; ++i) phones[0].send(hello, sizeof hello);
  // Sent again until answered: the flood may fill the socket's buffer, and a full buffer
  // drops any phone's datagram.
  EXPECT_TRUE(eventually([&] {
    bool all = true;
    for (size_t p = 1; p < kPhones; ++p)
      if (inboxes[p].count() == 0) {
        phones[p].send(hello, sizeof hello);
        all = false;
      }
    return all;
  }));
  // Nothing may reach the stalling receiver once the test has ended.
  desktop.accepted[0]->set_receive_callback(nullptr, nullptr);
  desktop.release.set_value();
  ASSERT_TRUE(eventually([&] { return desktop.resumed.load(); }));
  desktop.listener.stop();
  // No echo is under way once each is closed, and the echoes' contexts can go.
  for (auto& transport : desktop.accepted) transport->close();
}

// Phones whose desktop-side receiver takes 2 ms a datagram, as many as the network can have
// threads and each with datagrams waiting: another phone's datagram is read and answered after
// a few of theirs, not after a whole round of each of them.
TEST(DtlsListener, SlowPhonesAsManyAsTheNetworkThreadsStillLetAnotherPhoneThrough) {
  constexpr size_t kSlow = 4; // clamp(cores / 2, 2, 4) threads at most
  SlowPhonesDesktop desktop(kSlow, std::chrono::milliseconds(2));
  auto key = key_of(32, 1);
  ASSERT_EQ(desktop.listen(key), "");
  std::array<DtlsTransport, kSlow + 1> phones;
  Inbox echoes;
  phones[kSlow].set_receive_callback(&Inbox::on_datagram, &echoes);
  for (size_t p = 0; p < phones.size(); ++p) {
    ASSERT_EQ(phones[p].connect("127.0.0.1", desktop.listener.port(), credentials(key)), "");
    ASSERT_EQ(phones[p].wait_connected(kp::test::kNoDeadlineMs), "");
    ASSERT_TRUE(eventually([&] { return desktop.count() == p + 1; })); // the slow ones first
  }

  const uint8_t frame[] = {1, 2, 3};
  // Each slow phone's, beyond a turn's share, and all of them within the smallest socket buffer.
  constexpr size_t kWaiting = 40;
  for (size_t i = 0; i < kWaiting; ++i)
    for (size_t p = 0; p < kSlow; ++p) ASSERT_TRUE(phones[p].send(frame, sizeof frame));
  // Until the socket has surely been read to its end: a read waits for at most one slow
  // datagram per thread, so every 8 slow datagrams let one read of 32 datagrams in.
  ASSERT_TRUE(eventually([&] { return desktop.slow_done >= kSlow * kWaiting / 4 + 8; }));
  const size_t before = desktop.slow_done;
  ASSERT_TRUE(phones[kSlow].send(frame, sizeof frame));
  ASSERT_TRUE(eventually([&] { return echoes.count() == 1; }));
  const size_t meanwhile = desktop.slow_done - before;
  // Each thread finishes the slow datagram it is in, and the turns queued ahead of the socket's
  // readiness and ahead of its read take one more each: three per thread, six allowed. Rounds
  // of 32 each come to hundreds.
  EXPECT_LT(meanwhile, 6 * kSlow);
  desktop.stop();
}

TEST(DtlsListener, StrangersGetACookieAndNoStateUntilTheyReturnIt) {
  EchoServer server;
  ASSERT_EQ(server.listen(key_of(32, 1)), "");
  uint16_t port = server.listener.port();

  // Hellos without a cookie, from many addresses: each is answered, none is kept.
  std::vector<std::unique_ptr<RawHello>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<RawHello>(port));
    ASSERT_TRUE(clients.back()->step());
    std::vector<uint8_t> answer;
    ASSERT_TRUE(clients.back()->receive(&answer));
    ASSERT_GT(answer.size(), 13u);
    EXPECT_EQ(answer[0], 22); // handshake record
    EXPECT_EQ(answer[13], 3); // HelloVerifyRequest
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.listener.pending_handshakes(), 0u);

  // Returning the cookie opens a handshake.
  ASSERT_TRUE(clients[0]->step());
  EXPECT_TRUE(eventually([&] { return server.listener.pending_handshakes() == 1; }));
}

// A listener's port opened by hand on its own queue, for tests that make its sessions.
struct HandOpenedPort {
  net::ParametersPtr parameters = make_dtls_parameters(credentials(std::vector<uint8_t>(32, 1)));
  std::shared_ptr<net::detail::DtlsContext> context =
      net::detail::DtlsContext::create(parameters->tls(), net::detail::DtlsContext::Role::Server);
  net::QueuePtr queue = net::make_queue("test.port");
  std::shared_ptr<net::detail::ServerPort> port =
      std::make_shared<net::detail::ServerPort>(queue, context);

  std::string open() {
    net::Error error{net::Error::Domain::Posix, 0, ""};
    queue->sync([&] { (void)port->open(0, &error); }); // the error's text tells
    return error.description;
  }
};

TEST(DtlsListener, PendingHandshakesAreCapped) {
  using namespace kp::net;
  HandOpenedPort opened;
  ASSERT_EQ(opened.open(), "");
  auto& [parameters, context, port_queue, port] = opened;
  // Sessions left unstarted: with no deadline running, each holds its place until given up,
  // however long the table takes to fill. Touched on the port's queue only.
  std::vector<std::shared_ptr<detail::ConnectionImpl>> sessions;
  detail::ServerPort* raw_port = port.get();
  port_queue->sync([&] {
    port->start_receiving([&, raw_port](SSL* ssl, const asio::ip::udp::endpoint& peer) {
      sessions.push_back(std::make_shared<detail::ConnectionImpl>(
          parameters, context, ssl, raw_port->shared_from_this(), peer));
      raw_port->attach(peer, sessions.back());
    });
  });

  constexpr size_t kPlaces = detail::ServerPort::kMaxPendingHandshakes;
  std::vector<std::unique_ptr<RawHello>> clients;
  for (size_t i = 0; i < kPlaces + 8; ++i) {
    clients.push_back(std::make_unique<RawHello>(port->local_port()));
    ASSERT_TRUE(clients.back()->step());
    ASSERT_TRUE(clients.back()->receive());
    ASSERT_TRUE(clients.back()->step()); // hello with cookie
  }
  ASSERT_TRUE(eventually([&] {
    size_t opened_sessions = 0;
    port_queue->sync([&] { opened_sessions = sessions.size(); });
    return opened_sessions == kPlaces + 8;
  }));
  EXPECT_EQ(port->pending(), kPlaces);
  port->stop_accepting();
  port_queue->sync([&] { sessions.clear(); });
  EXPECT_EQ(port->pending(), 0u);
}

// A hand-opened port whose sessions are made and left unstarted, as the listener would hand
// them on; sessions() counts them.
struct CollectingPort : HandOpenedPort {
  std::mutex lock;
  std::vector<std::shared_ptr<net::detail::ConnectionImpl>> made;
  std::vector<asio::ip::udp::endpoint> peers;

  void start() {
    net::detail::ServerPort* raw_port = port.get();
    queue->sync([&] {
      port->start_receiving([this, raw_port](SSL* ssl, const asio::ip::udp::endpoint& peer) {
        auto c = std::make_shared<net::detail::ConnectionImpl>(parameters, context, ssl,
                                                               raw_port->shared_from_this(), peer);
        raw_port->attach(peer, c);
        std::lock_guard hold(lock);
        made.push_back(std::move(c));
        peers.push_back(peer);
      });
    });
  }
  size_t sessions() {
    std::lock_guard hold(lock);
    return made.size();
  }
  asio::ip::udp::endpoint peer(size_t i) {
    std::lock_guard hold(lock);
    return peers.at(i);
  }
  void finish() {
    port->stop_accepting();
    std::lock_guard hold(lock);
    made.clear();
  }
};

// Keeps a queue busy until released, as a listener's queue is while it answers a flood.
class HeldQueue {
public:
  explicit HeldQueue(net::SerialQueue& queue) {
    queue.async([done = release_.get_future().share()] { done.wait(); });
  }
  ~HeldQueue() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

private:
  std::promise<void> release_;
  bool released_ = false;
};

// Hellos resent by hosts that never return the cookie, faster than the listener answers them
// (its queue held meanwhile): the datagrams waiting for it stay within each address's share and
// the intake's total, the rest are dropped and counted, and a phone's hello from another address
// finds room while one address floods.
TEST(DtlsListener, AHelloFloodWaitsWithinItsShareAndLeavesRoomForAPhone) {
  struct Case {
    const char* name;
    int addresses, sockets_each, hellos_each;
    size_t waiting; // once the flood has been read
    bool phone_has_room;
  };
  const Case cases[] = {
      {"one address, eight ports", 1, 8, 250, 16, true},
      {"more addresses than the intake has shares", 40, 1, 40, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingPort opened;
    ASSERT_EQ(opened.open(), "");
    opened.start();
    auto& port = *opened.port;
    HeldQueue held(*opened.queue);

    std::vector<std::unique_ptr<RawHello>> flood;
    for (int a = 0; a < c.addresses; ++a)
      for (int s = 0; s < c.sockets_each; ++s) {
        const std::string from = "127.0.1." + std::to_string(1 + a);
        flood.push_back(std::make_unique<RawHello>(port.local_port(), from.c_str()));
      }
    // In rounds of at most 80 hellos, which the smallest socket buffer holds, each read before
    // the next: every hello is then either waiting or counted as dropped.
    const int per_round = std::max(1, 80 / int(flood.size()));
    size_t sent = 0;
    for (int done = 0; done < c.hellos_each; done += per_round) {
      for (auto& f : flood)
        for (int i = done; i < std::min(done + per_round, c.hellos_each); ++i, ++sent) {
          if (i == 0)
            ASSERT_TRUE(f->step());
          else
            f->resend();
        }
      ASSERT_TRUE(eventually([&] {
        return port.strangers_waiting() + port.strangers_dropped() == sent;
      })) << port.strangers_waiting()
          << " waiting, " << port.strangers_dropped() << " dropped of " << sent;
    }
    EXPECT_EQ(port.strangers_waiting(), c.waiting);
    EXPECT_EQ(port.strangers_dropped(), sent - c.waiting);

    RawHello phone(port.local_port(), "127.0.0.3");
    ASSERT_TRUE(phone.step());
    ASSERT_TRUE(eventually(
        [&] { return port.strangers_waiting() + port.strangers_dropped() == sent + 1; }));
    EXPECT_EQ(port.strangers_waiting(), c.waiting + (c.phone_has_room ? 1 : 0));
    held.release();
    if (c.phone_has_room) {
      std::vector<uint8_t> answer;
      ASSERT_TRUE(phone.receive(&answer));
      EXPECT_EQ(answer.at(13), 3); // HelloVerifyRequest
    }
    EXPECT_TRUE(eventually([&] { return port.strangers_waiting() == 0; }));
    opened.finish();
  }
}

// A burst that arrives while nothing reads the socket, as when every network thread is busy:
// the socket keeps a room's worth of datagrams for the reader instead of dropping them.
TEST(DtlsListener, TheSocketHoldsABurstWhileNothingReadsIt) {
  constexpr size_t kBurst = 2000; // 32 phones' 10 ms frames for over 600 ms
  const int wanted = net::detail::ServerPort::kReceiveBuffer;
  long cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  if (cap < wanted && geteuid() != 0)
    KP_CANNOT_RUN("the kernel caps receive buffers below what the listener asks for "
                  "(raise net.core.rmem_max)");
  HandOpenedPort opened;
  ASSERT_EQ(opened.open(), "");
  auto& port = *opened.port;
  // Not yet receiving: the burst waits in the socket.
  LoopbackSocket sender;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port.local_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> datagram(200, 0);
  datagram[0] = 22; // a handshake record: read and kept for the listener, or counted as dropped
  for (size_t i = 0; i < kBurst; ++i)
    ASSERT_EQ(sendto(sender.fd(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(datagram.size()));
  // The listener's queue held, so that every datagram read stays counted.
  HeldQueue held(*opened.queue);
  port.start_receiving([](SSL* ssl, const asio::ip::udp::endpoint&) { SSL_free(ssl); });
  EXPECT_TRUE(eventually([&] {
    return port.strangers_waiting() + port.strangers_dropped() == kBurst;
  })) << port.strangers_waiting() + port.strangers_dropped()
      << " of " << kBurst << " read";
  held.release();
  port.stop_accepting();
}

// A full handshake table gives up a place of the address holding the most: one host returning
// cookies from port after port takes only its own places, never the older one of a phone.
TEST(DtlsListener, AFullHandshakeTableGivesUpTheFloodingHostsPlacesNotAPhones) {
  CollectingPort opened;
  ASSERT_EQ(opened.open(), "");
  opened.start();
  auto& [parameters, context, port_queue, port] = static_cast<HandOpenedPort&>(opened);
  auto cookie_hello = [&](const char* from) {
    auto client = std::make_unique<RawHello>(port->local_port(), from);
    EXPECT_TRUE(client->step());
    EXPECT_TRUE(client->receive());
    EXPECT_TRUE(client->step());
    return client;
  };

  // The phone's handshake, the oldest in the table, then the flood's first.
  auto phone = cookie_hello("127.0.0.3");
  ASSERT_TRUE(eventually([&] { return opened.sessions() == 1; }));
  auto first = cookie_hello("127.0.0.2");
  ASSERT_TRUE(eventually([&] { return opened.sessions() == 2; }));
  const asio::ip::address phone_host = opened.peer(0).address();
  const asio::ip::address flood_host = opened.peer(1).address(); // as the socket reports it

  // The flooding host fills every other place.
  constexpr size_t kPlaces = net::detail::ServerPort::kMaxPendingHandshakes;
  std::vector<std::shared_ptr<net::detail::ConnectionImpl>> filler;
  for (uint16_t p = 0; filler.size() < kPlaces - 2; ++p) {
    const asio::ip::udp::endpoint peer(flood_host, uint16_t(20000 + p));
    filler.push_back(std::make_shared<net::detail::ConnectionImpl>(parameters, context,
                                                                   context->new_ssl(), port, peer));
    port->attach(peer, filler.back());
  }
  ASSERT_EQ(port->pending(), kPlaces);

  // Each new handshake from the flooding host now needs a place given up.
  constexpr size_t kNewer = 16;
  std::vector<std::unique_ptr<RawHello>> newer;
  for (size_t i = 0; i < kNewer; ++i) newer.push_back(cookie_hello("127.0.0.2"));
  ASSERT_TRUE(eventually([&] { return opened.sessions() == 2 + kNewer; }));
  EXPECT_EQ(port->pending(), kPlaces);
  EXPECT_EQ(port->pending_from(phone_host), 1u);
  EXPECT_EQ(port->pending_from(flood_host), kPlaces - 1);
  opened.finish();
  filler.clear();
}

// A phone whose desktop-side receiver stalls while it keeps sending: what waits for its queue
// stays within a bound, and the rest of its datagrams are dropped, not held.
TEST(DtlsListener, AStalledConnectionHoldsABoundedNumberOfDatagrams) {
  HandOpenedPort opened;
  const asio::ip::udp::endpoint peer(asio::ip::make_address("127.0.0.3"), 40000);
  auto connection = std::make_shared<net::detail::ConnectionImpl>(
      opened.parameters, opened.context, opened.context->new_ssl(), opened.port, peer);
  auto queue = net::make_queue("test.session");
  connection->set_queue(queue);
  HeldQueue stalled(*queue);

  constexpr size_t kSent = 10000;
  const std::vector<uint8_t> datagram(1200, 23);
  size_t taken = 0;
  for (size_t i = 0; i < kSent; ++i)
    if (connection->take_arrival(datagram.data(), datagram.size())) {
      ++taken;
      connection->work_off_arrivals(false);
    }
  EXPECT_EQ(taken, 1u); // one start of the queue's work, for all that wait
  // 256 datagrams of up to 1200 bytes: about 300 kB for a stalled phone, however long it floods.
  EXPECT_LE(connection->arrivals_waiting(), 256u);
  EXPECT_GT(connection->arrivals_waiting(), 0u);
  stalled.release();
  EXPECT_TRUE(eventually([&] { return connection->arrivals_waiting() == 0; }));
  connection->cancel();
}

TEST(DtlsListener, HandshakesFinishingAfterTheListenerIsGoneDoNothing) {
  auto key = key_of(32, 1);
  for (int round = 0; round < 3; ++round) {
    auto server = std::make_unique<EchoServer>();
    ASSERT_EQ(server->listen(key), "");
    DtlsTransport phone;
    ASSERT_EQ(phone.connect("127.0.0.1", server->listener.port(), credentials(key)), "");
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    server.reset();
    (void)phone.wait_connected(5000); // either outcome; nothing may touch the freed listener
  }
}

TEST(DtlsListener, ASourceOpeningANewSessionBeforeItsOldOneIsGoneIsCountedOnce) {
  // The listener sees a source's old connection as gone once the last reference drops, a
  // moment before its destructor lets go of the port's entry; a new hello from the same
  // address in that moment opens a new session on the same entry.
  using namespace kp::net;
  auto parameters = make_dtls_parameters(credentials(key_of(32, 1)));
  auto context = detail::DtlsContext::create(parameters->tls(), detail::DtlsContext::Role::Server);
  ASSERT_TRUE(context);
  auto port = std::make_shared<detail::ServerPort>(make_queue("test.port"), context);
  const asio::ip::udp::endpoint peer(asio::ip::make_address("127.0.0.1"), 40000);
  auto session = [&] {
    return std::make_shared<detail::ConnectionImpl>(parameters, context, context->new_ssl(), port,
                                                    peer);
  };

  auto old_connection = session();
  port->attach(peer, old_connection);
  EXPECT_TRUE(port->mark_ready(peer, old_connection));
  EXPECT_EQ(port->pending(), 0u);

  auto new_connection = session();
  port->attach(peer, new_connection);
  old_connection.reset();
  EXPECT_EQ(port->pending(), 1u);
  EXPECT_TRUE(port->mark_ready(peer, new_connection));
  EXPECT_EQ(port->pending(), 0u);
  new_connection.reset();
  EXPECT_EQ(port->pending(), 0u);
}

// Clients that return their cookie and then fall silent: their places last only the handshake
// deadline, and a phone arriving meanwhile gets in (with every place taken, see the floods below).
TEST(DtlsListener, SilentHandshakesNeitherLockPhonesOutNorOutliveTheDeadline) {
  auto key = key_of(32, 1);
  EchoServer server;
  ASSERT_EQ(server.listen(key), "");
  uint16_t port = server.listener.port();
  constexpr size_t kSilent = 8;
  std::vector<std::unique_ptr<RawHello>> silent;
  for (size_t i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawHello>(port));
    ASSERT_TRUE(silent.back()->step());
    ASSERT_TRUE(silent.back()->receive());
    ASSERT_TRUE(silent.back()->step()); // hello with cookie, then nothing
  }
  ASSERT_TRUE(eventually([&] { return server.listener.pending_handshakes() == kSilent; }));

  DtlsTransport phone;
  ASSERT_EQ(phone.connect("127.0.0.1", port, credentials(key)), "");
  EXPECT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "");
  EXPECT_TRUE(eventually([&] { return server.count() == 1; }));
  // The 3 s deadline ends them; OpenSSL alone would keep retransmitting for ~24 s. Counted in
  // what each silent client heard, not timed: its flight and a resend or two by the deadline
  // (3 datagrams), against 13 before OpenSSL gives up, so a deadline a few seconds late on a
  // busy machine still passes and a missing one does not.
  EXPECT_TRUE(eventually([&] { return server.listener.pending_handshakes() == 0; }));
  for (size_t i = 0; i < kSilent; ++i) EXPECT_LE(silent[i]->unread(), 6u) << "client " << i;
}

// One host that keeps returning cookies from many ports, without end: a phone on another
// address that is slow to answer the desktop's hello (a busy Wi-Fi) keeps its place.
TEST(DtlsListener, AFloodOfHandshakesFromOneHostNeverPushesOutAnotherHostsHandshake) {
  EchoServer server;
  ASSERT_EQ(server.listen(std::vector<uint8_t>(32, 1)), ""); // the raw clients' key
  uint16_t port = server.listener.port();
  constexpr size_t kPlaces = net::detail::ServerPort::kMaxPendingHandshakes;
  std::vector<std::unique_ptr<RawHello>> flood;
  for (size_t i = 0; i < kPlaces + 16; ++i) {
    flood.push_back(std::make_unique<RawHello>(port, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->step());
    ASSERT_TRUE(flood.back()->receive());
    ASSERT_TRUE(flood.back()->step()); // hello with cookie
  }
  // Each hello from a port whose place was taken opens a new one: about 500 a second.
  std::atomic<bool> stop{false};
  test::JoiningThread flooding(
      [&] {
        for (size_t i = 0; !stop; ++i) {
          flood[i % flood.size()]->resend();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      [&] { stop = true; });

  RawHello phone(port, "127.0.0.3");
  EXPECT_TRUE(phone.step());
  EXPECT_TRUE(phone.receive());
  EXPECT_TRUE(phone.step());    // hello with cookie: its place is open
  EXPECT_TRUE(phone.receive()); // the desktop's hello
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(phone.finish());
  EXPECT_TRUE(eventually([&] { return server.count() == 1; }));
  flooding.join();
}

// Forwards datagrams between one phone and the desktop, each way after a fixed delay: a phone
// on a slow network. The phone talks to port(); the desktop sees the relay at `from`. The
// phone's datagram number i (from 0) waits, besides, until may_pass(i) holds.
class DelayRelay {
public:
  DelayRelay(uint16_t desktop_port, const char* from, std::chrono::milliseconds delay,
             std::function<bool(size_t)> may_pass)
      : delay_(delay), may_pass_(std::move(may_pass)) {
    desktop_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bind(desktop_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(desktop_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(desktop_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    close(desktop_);
  }
  uint16_t port() const { return phone_side_.port(); }

private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_desktop;
    std::vector<uint8_t> datagram;
  };

  void run() {
    std::deque<Held> held;  // in due order: every datagram waits the same
    std::deque<Held> gated; // the phone's, until they may pass
    size_t from_phone = 0;
    sockaddr_in phone{};
    while (!stop_) {
      pollfd p[2] = {{phone_side_.fd(), POLLIN, 0}, {desktop_, POLLIN, 0}};
      poll(p, 2, 1);
      uint8_t buf[2048];
      socklen_t len = sizeof phone;
      ssize_t n = recvfrom(phone_side_.fd(), buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&phone), &len);
      if (n > 0) gated.push_back({{}, true, {buf, buf + n}});
      while (!gated.empty() && may_pass_(from_phone)) {
        gated.front().due = std::chrono::steady_clock::now() + delay_;
        held.push_back(std::move(gated.front()));
        gated.pop_front();
        ++from_phone;
      }
      n = recv(desktop_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) held.push_back({std::chrono::steady_clock::now() + delay_, false, {buf, buf + n}});
      while (!held.empty() && held.front().due <= std::chrono::steady_clock::now()) {
        const auto& d = held.front().datagram;
        if (held.front().to_desktop)
          (void)!send(desktop_, d.data(), d.size(), 0);
        else
          (void)!sendto(phone_side_.fd(), d.data(), d.size(), 0,
                        reinterpret_cast<sockaddr*>(&phone), sizeof phone);
        held.pop_front();
      }
    }
  }

  const std::chrono::milliseconds delay_;
  const std::function<bool(size_t)> may_pass_;
  LoopbackSocket phone_side_;
  int desktop_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Hosts without the key on a few hundred addresses keep opening handshakes, each from a new
// port, returning the cookie and saying nothing more: a phone 20 ms away each way, whose
// answer to the desktop's hello comes only after 64 newer handshakes, still gets in every time.
TEST(DtlsListener, AHandshakeFloodFromManyAddressesNeverKeepsAPhoneOut) {
  auto key = key_of(32, 1);
  EchoServer server;
  ASSERT_EQ(server.listen(key), "");
  uint16_t port = server.listener.port();
  // Each flooding thread waits for its cookie, so several keep the rate up.
  constexpr int kThreads = 4, kAddressesEach = 64;
  std::atomic<bool> stop{false};
  std::atomic<size_t> hellos{0};
  std::vector<test::JoiningThread> flooding;
  for (int t = 0; t < kThreads; ++t)
    flooding.emplace_back(
        [&, t] {
          for (int i = 0; !stop; i = (i + 1) % kAddressesEach) {
            std::string from = "127.0." + std::to_string(1 + t) + "." + std::to_string(1 + i);
            RawHello stranger(port, from.c_str());
            // A cookie lost to the flood: the next address tries, so the wait may be short.
            if (stranger.step() && stranger.receive(nullptr, 1000) && stranger.step()) ++hellos;
          }
        },
        [&] { stop = true; });
  // Until every address has opened a few and the table is full.
  ASSERT_TRUE(
      eventually([&] { return hellos > 4 * net::detail::ServerPort::kMaxPendingHandshakes; }));

  for (int attempt = 0; attempt < 3; ++attempt) {
    // The phone's hello, its hello with the cookie, then its answer to the desktop's hello.
    size_t hellos_before_answer = 0;
    DelayRelay slow_network(port, "127.0.0.2", std::chrono::milliseconds(20), [&](size_t i) {
      if (i == 1) hellos_before_answer = hellos + 64;
      return i < 2 || hellos >= hellos_before_answer;
    });
    DtlsTransport phone;
    ASSERT_EQ(phone.connect("127.0.0.1", slow_network.port(), credentials(key)), "");
    EXPECT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "") << "attempt " << attempt;
  }
  for (auto& thread : flooding) thread.join();
  EXPECT_TRUE(eventually([&] { return server.count() == 3; }));
}

// A phone's handshake given up for a newer one while its last flight is already waiting on
// its connection's queue: the handshake then finishes, and the connection it reports ready
// must still hear the phone.
TEST(DtlsListener, AHandshakeGivenUpAsItsLastFlightArrivesStillHearsThePhoneOnceFinished) {
  using namespace kp::net;
  HandOpenedPort opened;
  ASSERT_EQ(opened.open(), "");
  auto& [parameters, context, port_queue, port] = opened;

  // Sessions as the listener makes them, each on its own queue.
  struct Session {
    std::shared_ptr<detail::ConnectionImpl> connection;
    QueuePtr queue = make_queue("test.session");
    std::atomic<bool> ready{false};
  };
  std::mutex sessions_lock;
  std::vector<std::unique_ptr<Session>> sessions;
  detail::ServerPort* raw_port = port.get();
  port_queue->sync([&] {
    port->start_receiving([&, raw_port](SSL* ssl, const asio::ip::udp::endpoint& peer) {
      auto s = std::make_unique<Session>();
      s->connection = std::make_shared<detail::ConnectionImpl>(parameters, context, ssl,
                                                               raw_port->shared_from_this(), peer);
      raw_port->attach(peer, s->connection);
      s->connection->set_queue(s->queue);
      Session* session = s.get();
      s->connection->set_state_changed_handler([session](ConnectionState state, const Error*) {
        if (state == ConnectionState::Ready) session->ready = true;
      });
      s->connection->start();
      std::lock_guard lock(sessions_lock);
      sessions.push_back(std::move(s));
    });
  });
  auto session = [&](size_t i) {
    std::lock_guard lock(sessions_lock);
    return i < sessions.size() ? sessions[i].get() : nullptr;
  };

  // Every other place, each to be held by another address; made before the phone's handshake
  // starts its deadline.
  std::vector<std::pair<asio::ip::udp::endpoint, std::shared_ptr<detail::ConnectionImpl>>> others;
  for (int i = 0; i < int(detail::ServerPort::kMaxPendingHandshakes) - 1; ++i) {
    asio::ip::udp::endpoint peer(asio::ip::make_address("10.0." + std::to_string(i / 250) + "." +
                                                        std::to_string(1 + i % 250)),
                                 40000);
    others.emplace_back(peer, std::make_shared<detail::ConnectionImpl>(
                                  parameters, context, context->new_ssl(), port, peer));
  }

  RawHello phone(port->local_port(), "127.0.0.3");
  ASSERT_TRUE(phone.step());
  ASSERT_TRUE(phone.receive());
  ASSERT_TRUE(phone.step()); // hello with cookie: the oldest place
  ASSERT_TRUE(eventually([&] { return session(0) != nullptr; }));
  ASSERT_TRUE(phone.receive()); // the desktop's hello
  for (const auto& [peer, connection] : others) port->attach(peer, connection);

  // The phone's last flight waits on its connection's queue while a newer hello takes its
  // place.
  std::promise<void> release;
  session(0)->queue->async([done = release.get_future().share()] { done.wait(); });
  ASSERT_TRUE(phone.step());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawHello newer(port->local_port(), "127.0.0.4");
  ASSERT_TRUE(newer.step());
  ASSERT_TRUE(newer.receive());
  ASSERT_TRUE(newer.step());
  ASSERT_TRUE(eventually([&] { return session(1) != nullptr; }));
  release.set_value();

  ASSERT_TRUE(phone.finish());
  ASSERT_TRUE(eventually([&] { return session(0)->ready.load(); }));
  std::atomic<bool> heard{false};
  session(0)->connection->receive_message(
      [&](const uint8_t* data, size_t len, const Error*) { heard = data && len == 3; });
  ASSERT_TRUE(phone.send_data({1, 2, 3}));
  EXPECT_TRUE(eventually([&] { return heard.load(); }));

  port->stop_accepting();
  for (size_t i = 0; session(i); ++i) session(i)->connection->cancel();
}

} // namespace
} // namespace kp
