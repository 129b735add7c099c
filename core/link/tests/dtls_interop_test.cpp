// Our DTLS-PSK settings against the OpenSSL command-line tools: what a third-party phone or
// desktop built on plain OpenSSL would speak.

#include "core/link/tests/dtls_test_util.h"

#include <gtest/gtest.h>

namespace kp {
namespace {

using namespace kp::testing;

// Builds the openssl command line for DTLS 1.2 with one PSK cipher suite and the key passed as
// hex; callers append the role's own flags (-nocert and -accept for s_server, -connect for
// s_client).
std::vector<std::string> tool(const std::string& mode, const std::vector<uint8_t>& key) {
  return {"openssl", mode,      "-dtls1_2",
          "-psk",    hex(key),  "-psk_identity",
          "orvane",  "-cipher", "PSK-AES128-GCM-SHA256"};
}

TEST(DtlsInterop, TransportTalksToOpensslServer) {
  auto key = key_of(32, 5);
  uint16_t port = free_udp_port();
  auto argv = tool("s_server", key);
  argv.insert(argv.end(), {"-nocert", "-accept", "127.0.0.1:" + std::to_string(port)});
  Child server(argv);
  // Connecting only after s_server prints ACCEPT keeps the phone's first hello from reaching a
  // port nobody is reading yet.
  ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();

  DtlsTransport phone;
  Inbox inbox;
  phone.set_receive_callback(&Inbox::on_datagram, &inbox);
  // An empty string means connect started without error; the handshake's outcome comes from
  // wait_connected.
  ASSERT_EQ(phone.connect("127.0.0.1", port, credentials(key)), "");
  ASSERT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "") << server.output();

  const std::string line = "hello from the phone\n";
  ASSERT_TRUE(phone.send(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  EXPECT_TRUE(server.wait_for_output("hello from the phone")) << server.output();

  server.write("hello from s_server\n");
  // The server's line reaches the phone asynchronously through the receive callback into inbox, so
  // the count is polled rather than read once.
  ASSERT_TRUE(eventually([&] { return inbox.count() >= 1; }));
  auto got = inbox.take()[0];
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello from s_server\n");
}

TEST(DtlsInterop, WrongKeyAgainstOpensslServerGivesThePairingMessage) {
  uint16_t port = free_udp_port();
  auto argv = tool("s_server", key_of(32, 5));
  argv.insert(argv.end(), {"-nocert", "-accept", "127.0.0.1:" + std::to_string(port)});
  Child server(argv);
  ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();

  DtlsTransport phone;
  // The phone's key differs from the server's only in key_of's second argument (6 against 5),
  // which is enough for the PSK handshake to fail.
  ASSERT_EQ(phone.connect("127.0.0.1", port, credentials(key_of(32, 6))), "");
  EXPECT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs),
            "handshake or connection failed (check that both ends share the same pairing key)");
}

TEST(DtlsInterop, OpensslClientTalksToListener) {
  auto key = key_of(32, 8);
  EchoServer desktop;
  ASSERT_EQ(desktop.listen(key), "");
  auto argv = tool("s_client", key);
  argv.insert(argv.end(), {"-connect", "127.0.0.1:" + std::to_string(desktop.listener.port())});
  Child client(argv);
  ASSERT_TRUE(eventually([&] { return desktop.count() == 1; })) << client.output();
  // s_client prints the negotiated suite, which shows the listener settled on the one cipher the
  // tool offers.
  ASSERT_TRUE(client.wait_for_output("PSK-AES128-GCM-SHA256")) << client.output();

  // Echoed back by the accepted transport.
  client.write("round trip\n");
  EXPECT_TRUE(client.wait_for_output("round trip")) << client.output();

  // "Q" makes s_client close the session: the desktop's side must stop counting as connected.
  std::shared_ptr<DtlsTransport> accepted = desktop.accepted[0];
  EXPECT_TRUE(accepted->is_connected());
  client.write("Q\n");
  EXPECT_TRUE(eventually([&] { return !accepted->is_connected(); }));
  // Once the session is no longer connected, the accepted transport's last_error reads "receive
  // failed".
  EXPECT_EQ(accepted->last_error(), "receive failed");
}

} // namespace
} // namespace kp
