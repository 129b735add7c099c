#include "core/link/dtls_transport.h"
#include "core/link/tests/dtls_test_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kp {
namespace {

using namespace kp::testing;

const char* const kKeyMismatch =
    "handshake or connection failed (check that both ends share the same pairing key)";

class DtlsTransportTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(server.listen(key), ""); }

  std::string connect(DtlsTransport& t, const std::vector<uint8_t>& k) {
    std::string e = t.connect("127.0.0.1", server.listener.port(), credentials(k));
    return e.empty() ? t.wait_connected(kp::test::kNoDeadlineMs) : e;
  }

  std::vector<uint8_t> key = key_of(32, 1);
  EchoServer server;
};

TEST_F(DtlsTransportTest, DatagramsArriveWholeUpToTheLargestMessage) {
  DtlsTransport client;
  Inbox inbox;
  client.set_receive_callback(&Inbox::on_datagram, &inbox);
  ASSERT_EQ(connect(client, key), "");
  EXPECT_TRUE(client.is_connected());
  ASSERT_TRUE(eventually([&] { return server.count() == 1; }));

  // 1400 bytes: the 12-byte header and the largest payload of 1388 bytes.
  const std::vector<size_t> sizes = {1, 12, 700, 1400};
  for (size_t size : sizes) {
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) d[i] = uint8_t(i * 31 + size);
    ASSERT_TRUE(client.send(d.data(), d.size()));
    ASSERT_TRUE(eventually([&] { return inbox.count() == 1; })) << size;
    EXPECT_EQ(inbox.take()[0], d) << size;
    std::lock_guard lock(inbox.mutex);
    inbox.datagrams.clear();
  }
  auto c = client.counters();
  EXPECT_EQ(c.sent, sizes.size());
  EXPECT_EQ(c.received, sizes.size());
  EXPECT_EQ(c.errors, 0u);
  EXPECT_EQ(client.wait_connected(0), ""); // at once when connected, even with no time
}

TEST_F(DtlsTransportTest, RefusesBadArgumentsBeforeConnecting) {
  struct Case {
    const char* what;
    std::function<std::string(DtlsTransport&)> call;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"15-byte key",
       [](DtlsTransport& t) { return t.connect("127.0.0.1", 9, credentials(key_of(15, 3))); },
       "pairing key must be at least 16 bytes"},
      {"15-byte key by name",
       [](DtlsTransport& t) { return t.connect_service("Desk", credentials(key_of(15, 3))); },
       "pairing key must be at least 16 bytes"},
      {"empty host", [](DtlsTransport& t) { return t.connect("", 9, credentials(key_of(16, 3))); },
       "invalid host or port"},
      {"port 0",
       [](DtlsTransport& t) { return t.connect("127.0.0.1", 0, credentials(key_of(16, 3))); },
       "invalid host or port"},
      {"empty service",
       [](DtlsTransport& t) { return t.connect_service("", credentials(key_of(16, 3))); },
       "invalid service name"},
  };
  for (const auto& c : cases) {
    DtlsTransport t;
    EXPECT_EQ(c.call(t), c.error) << c.what;
    EXPECT_FALSE(t.is_connected()) << c.what;
    EXPECT_FALSE(t.send(reinterpret_cast<const uint8_t*>("x"), 1)) << c.what;
    EXPECT_EQ(t.counters().errors, 1u) << c.what;
  }
  // Sixteen bytes are enough.
  DtlsTransport ok;
  EXPECT_EQ(ok.connect("127.0.0.1", server.listener.port(), credentials(key_of(16, 3))), "");
}

TEST_F(DtlsTransportTest, SendBeforeHandshakeIsRefusedAndCounted) {
  // A peer that never answers holds the handshake open, so the refusal is always seen.
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  DtlsTransport client;
  ASSERT_EQ(client.connect("127.0.0.1", silent.port(), credentials(key)), "");
  uint8_t byte = 1;
  EXPECT_FALSE(client.is_connected());
  EXPECT_FALSE(client.send(&byte, 1));
  EXPECT_EQ(client.counters().errors, 1u);
  client.close();

  ASSERT_EQ(connect(client, key), "");
  EXPECT_TRUE(client.send(&byte, 1));
}

TEST_F(DtlsTransportTest, WrongKeyFailsPromptlyWithThePairingMessage) {
  DtlsTransport client;
  // The wait has no deadline: the failure, not a time-out, must end it.
  EXPECT_EQ(connect(client, key_of(32, 99)), kKeyMismatch);
  EXPECT_FALSE(client.is_connected());
  EXPECT_EQ(client.last_error(), kKeyMismatch);
  // The desktop dropped its side without handing anything on.
  EXPECT_TRUE(eventually([&] { return server.listener.pending_handshakes() == 0; }));
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(DtlsTransportTest, CloseThenConnectAgainStartsFresh) {
  DtlsTransport client;
  ASSERT_EQ(connect(client, key_of(32, 99)), kKeyMismatch);
  client.close();
  EXPECT_EQ(client.last_error(), kKeyMismatch); // first error kept until the next connect
  EXPECT_FALSE(client.is_connected());
  client.close(); // repeatable

  ASSERT_EQ(connect(client, key), "");
  EXPECT_EQ(client.last_error(), "");
  client.close();
  EXPECT_FALSE(client.is_connected());
  uint8_t byte = 1;
  EXPECT_FALSE(client.send(&byte, 1));

  ASSERT_EQ(connect(client, key), "");
  EXPECT_TRUE(client.send(&byte, 1));
  ASSERT_TRUE(eventually([&] { return client.counters().received == 1; }));
}

TEST(DtlsTransportWait, SilentPeerTimesOutAndCloseEndsTheWait) {
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  DtlsTransport t;
  ASSERT_EQ(t.connect("127.0.0.1", silent.port(), credentials(key_of(32, 1))), "");
  // Past the handshake deadline: a peer that never answered is a reachability
  // problem, so the wait times out instead of blaming the pairing key.
  EXPECT_EQ(t.wait_connected(3500), "timed out waiting for the DTLS handshake");

  test::JoiningThread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t.close();
  });
  // Cancelled before ready without a stored error.
  EXPECT_EQ(t.wait_connected(kp::test::kNoDeadlineMs), "handshake failed");
}

// A desktop that answers the cookie exchange and then lets nobody in, as one whose
// handshake places were all taken used to; or one that answers the returned cookie with its
// first flight and then gives the handshake up, as one that displaced or dropped it does.
class ForgetfulDesktop {
public:
  explicit ForgetfulDesktop(bool answers_hello) : answers_hello_(answers_hello) {
    ctx_ = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_server_callback(ctx_,
                                    [](SSL*, const char*, unsigned char*, unsigned) { return 0u; });
    SSL_CTX_set_cookie_generate_cb(ctx_, [](SSL*, unsigned char* cookie, unsigned* len) {
      memset(cookie, 7, 16);
      *len = 16;
      return 1;
    });
    SSL_CTX_set_cookie_verify_cb(ctx_, [](SSL*, const unsigned char*, unsigned) { return 1; });
    thread_ = std::thread([this] { run(); });
  }
  ~ForgetfulDesktop() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return socket_.port(); }
  int hellos_with_cookie() const { return verified_; }

private:
  void run() {
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n =
          recvfrom(socket_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      SSL* ssl = SSL_new(ctx_);
      BIO* rbio = BIO_new(BIO_s_mem());
      BIO* wbio = BIO_new(BIO_s_mem());
      BIO_set_mem_eof_return(rbio, -1);
      SSL_set_bio(ssl, rbio, wbio);
      BIO_write(rbio, buf, int(n));
      BIO_ADDR* peer = BIO_ADDR_new();
      if (DTLSv1_listen(ssl, peer) == 1) {
        ++verified_;
        if (answers_hello_) {
          BIO_reset(rbio);
          BIO_write(rbio, buf, int(n));
          SSL_do_handshake(ssl);
        }
      }
      BIO_ADDR_free(peer);
      char* out = nullptr;
      long out_len = BIO_get_mem_data(wbio, &out);
      if (out_len > 0)
        (void)!sendto(socket_.fd(), out, size_t(out_len), 0, reinterpret_cast<sockaddr*>(&from),
                      from_len);
      SSL_free(ssl);
    }
  }

  const bool answers_hello_;
  LoopbackSocket socket_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> verified_{0};
  std::thread thread_;
};

TEST(DtlsTransportWait, ADesktopThatDoesNotLetThePhoneInIsNotBlamedOnTheKey) {
  for (bool answers_hello : {false, true}) {
    SCOPED_TRACE(answers_hello ? "gives the handshake up after its hello" : "cookie only");
    ForgetfulDesktop desktop(answers_hello);
    DtlsTransport t;
    ASSERT_EQ(t.connect("127.0.0.1", desktop.port(), credentials(key_of(32, 1))), "");
    ASSERT_TRUE(eventually([&] { return desktop.hellos_with_cookie() >= 1; }));
    // Past the handshake deadline: the desktop never took the handshake to the end, so the
    // wait runs out instead of the handshake failing with the pairing-key message.
    EXPECT_EQ(t.wait_connected(4500), "timed out waiting for the DTLS handshake");
    EXPECT_EQ(t.last_error(), "");
  }
}

TEST_F(DtlsTransportTest, LateDatagramsAfterTheTransportIsGoneAreHarmless) {
  auto client = std::make_unique<DtlsTransport>();
  Inbox inbox;
  client->set_receive_callback(&Inbox::on_datagram, &inbox);
  ASSERT_EQ(connect(*client, key), "");
  ASSERT_TRUE(eventually([&] { return server.count() == 1; }));
  std::vector<uint8_t> d(100, 7);
  for (int i = 0; i < 20; ++i) client->send(d.data(), d.size());
  // The echoes race the destruction; the outstanding receive must find valid state.
  client.reset();
  auto accepted = server.accepted[0];
  for (int i = 0; i < 20; ++i) accepted->send(d.data(), d.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(DtlsTransportTest, NullReceiverDropsDatagrams) {
  DtlsTransport client;
  Inbox inbox;
  client.set_receive_callback(&Inbox::on_datagram, &inbox);
  ASSERT_EQ(connect(client, key), "");
  std::vector<uint8_t> d(10, 1);
  client.set_receive_callback(nullptr, nullptr);
  client.send(d.data(), d.size());
  ASSERT_TRUE(eventually([&] { return client.counters().received == 1; }));
  client.set_receive_callback(&Inbox::on_datagram, &inbox);
  client.send(d.data(), d.size());
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
  EXPECT_EQ(client.counters().received, 2u);
}

// What was handed over before letting go of a transport still leaves, from either end: a
// reject followed at once by the phone's release must reach the phone.
TEST_F(DtlsTransportTest, SendsQueuedBeforeACloseStillLeaveFromEitherEnd) {
  for (bool desktop_closes : {true, false}) {
    SCOPED_TRACE(desktop_closes ? "desktop lets go" : "phone closes");
    Inbox at_phone, at_desktop;
    auto phone = std::make_unique<DtlsTransport>();
    phone->set_receive_callback(&Inbox::on_datagram, &at_phone);
    ASSERT_EQ(connect(*phone, key), "");
    ASSERT_TRUE(eventually([&] { return server.count() == 1; }));
    auto desktop = server.accepted[0];
    server.release_all();
    desktop->set_receive_callback(&Inbox::on_datagram, &at_desktop);

    DtlsTransport& sender = desktop_closes ? *desktop : *phone;
    for (uint8_t i = 0; i < 40; ++i) ASSERT_TRUE(sender.send(&i, 1));
    if (desktop_closes)
      desktop.reset(); // the last owner: its destruction closes the connection
    else
      phone->close();
    Inbox& receiver = desktop_closes ? at_phone : at_desktop;
    EXPECT_TRUE(eventually([&] { return receiver.count() == 40; }));
    EXPECT_EQ(receiver.count(), 40u);
    phone.reset();
    desktop.reset();
  }
}

// An owner frees what its receiver uses once close has returned, as the engine frees a phone:
// a delivery already under way must have finished by then. The receiver is held inside until
// close returns, or for a grace in which a close that does not wait would surely have
// returned; the order it sees is the verdict, the grace only how long the fault has to show.
TEST_F(DtlsTransportTest, CloseReturnsOnlyOnceADeliveryUnderWayHasFinished) {
  struct Receiver {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, closing = false, closed = false, done = false;
    bool closed_while_inside = false;

    static void on_datagram(const uint8_t*, size_t, void* ctx) {
      auto* self = static_cast<Receiver*>(ctx);
      std::unique_lock lock(self->mutex);
      if (self->inside) return; // only the first delivery is held
      self->inside = true;
      self->changed.notify_all();
      self->changed.wait(lock, [&] { return self->closing; });
      self->changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return self->closed; });
      self->closed_while_inside = self->closed;
      self->done = true;
      self->changed.notify_all();
    }
  };

  DtlsTransport phone;
  Receiver receiver;
  phone.set_receive_callback(&Receiver::on_datagram, &receiver);
  ASSERT_EQ(connect(phone, key), "");
  const uint8_t ping = 1;
  ASSERT_TRUE(phone.send(&ping, 1)); // echoed: the held delivery
  {
    std::unique_lock lock(receiver.mutex);
    receiver.changed.wait(lock, [&] { return receiver.inside; });
    receiver.closing = true;
    receiver.changed.notify_all();
  }
  phone.close();
  std::unique_lock lock(receiver.mutex);
  receiver.closed = true;
  receiver.changed.notify_all();
  receiver.changed.wait(lock, [&] { return receiver.done; });
  EXPECT_FALSE(receiver.closed_while_inside);
}

} // namespace
} // namespace kp
