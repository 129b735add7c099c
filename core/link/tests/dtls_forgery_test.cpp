// Datagrams that cannot be authenticated, sent from each end's own address into a live
// DTLS session: the session must drop them and carry on. And a path that loses or repeats
// the handshake's datagrams: the handshake must still finish.

#include "core/link/tests/dtls_test_util.h"
#include "core/link/tests/real_component.h"
#include "platform/net/address_race.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kp {
namespace {

using namespace kp::testing;

// Forwards between a phone and the desktop, so that a test can send from the address each
// end knows the other by: what anyone on the path, or able to forge a source, can do. Each of
// the phone's ports reaches the desktop from a port of its own, as through a NAT.
class Relay {
public:
  // How many times the n-th datagram (from 0) one way is passed on: 0 loses it.
  using Copies = std::function<int(bool to_desktop, size_t n)>;

  // What an attacker sends the phone from the desktop's address just ahead of the n-th
  // datagram (from 0) the desktop sends it.
  using Ahead = std::function<std::vector<std::vector<uint8_t>>(size_t n)>;

  explicit Relay(uint16_t desktop_port, Copies copies = nullptr, Ahead ahead = nullptr)
      : copies_(std::move(copies)), ahead_(std::move(ahead)) {
    desktop_.sin_family = AF_INET;
    desktop_.sin_port = htons(desktop_port);
    desktop_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return phone_side_.port(); }
  // The phone's latest port, once it has sent something.
  uint16_t phone_port() {
    std::lock_guard lock(mutex_);
    return ntohs(phone_.sin_port);
  }
  void forge_to_desktop(const std::vector<uint8_t>& d) {
    std::lock_guard lock(mutex_);
    if (auto it = desktop_sides_.find(phone_.sin_port); it != desktop_sides_.end())
      (void)!::send(it->second->fd(), d.data(), d.size(), 0);
  }
  void forge_to_phone(const std::vector<uint8_t>& d) {
    std::lock_guard lock(mutex_);
    send_to_phone(phone_, d.data(), d.size());
  }
  // Holds what the phone sends from now, and what the desktop sends from its n-th datagram
  // (from 0) on, until released: a path as slow as a test needs.
  void hold_to_desktop() {
    std::lock_guard lock(mutex_);
    holding_to_desktop_ = true;
  }
  void hold_to_phone_from(size_t n) {
    std::lock_guard lock(mutex_);
    hold_to_phone_from_ = n;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_to_desktop_ = false;
    hold_to_phone_from_ = kNever;
    for (auto& [fd, datagram] : held_to_desktop_)
      (void)!::send(fd, datagram.data(), datagram.size(), 0);
    for (auto& [to, datagram] : held_to_phone_) send_to_phone(to, datagram.data(), datagram.size());
    held_to_desktop_.clear();
    held_to_phone_.clear();
  }
  size_t held() {
    std::lock_guard lock(mutex_);
    return held_to_desktop_.size() + held_to_phone_.size();
  }

private:
  void send_to_phone(const sockaddr_in& to, const uint8_t* d, size_t n) {
    (void)!sendto(phone_side_.fd(), d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds = {{phone_side_.fd(), POLLIN, 0}};
      std::vector<sockaddr_in> phones = {sockaddr_in{}};
      {
        std::lock_guard lock(mutex_);
        for (const auto& [port, side] : desktop_sides_) {
          fds.push_back({side->fd(), POLLIN, 0});
          sockaddr_in to = phone_;
          to.sin_port = port;
          phones.push_back(to);
        }
      }
      if (poll(fds.data(), nfds_t(fds.size()), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(phone_side_.fd(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          phone_ = from;
          auto& side = desktop_sides_[from.sin_port];
          if (!side) {
            side = std::make_unique<LoopbackSocket>();
            ::connect(side->fd(), reinterpret_cast<sockaddr*>(&desktop_), sizeof desktop_);
          }
          for (int c = copies(true); c > 0; --c) {
            if (holding_to_desktop_)
              held_to_desktop_.emplace_back(side->fd(),
                                            std::vector<uint8_t>(buf.begin(), buf.begin() + n));
            else
              (void)!::send(side->fd(), buf.data(), size_t(n), 0);
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        const size_t index = from_desktop_++;
        if (ahead_)
          for (const auto& forged : ahead_(index))
            send_to_phone(phones[i], forged.data(), forged.size());
        for (int c = copies(false); c > 0; --c) {
          if (index >= hold_to_phone_from_)
            held_to_phone_.emplace_back(phones[i],
                                        std::vector<uint8_t>(buf.begin(), buf.begin() + n));
          else
            send_to_phone(phones[i], buf.data(), size_t(n));
        }
      }
    }
  }

  int copies(bool to_desktop) {
    size_t& n = to_desktop ? to_desktop_ : to_phone_;
    return copies_ ? copies_(to_desktop, n++) : 1;
  }

  Copies copies_;
  Ahead ahead_;
  size_t to_desktop_ = 0, to_phone_ = 0, from_desktop_ = 0; // on the relay's thread
  sockaddr_in desktop_{};
  LoopbackSocket phone_side_;
  std::mutex mutex_;
  sockaddr_in phone_{};
  std::map<in_port_t, std::unique_ptr<LoopbackSocket>> desktop_sides_;
  static constexpr size_t kNever = ~size_t(0);
  bool holding_to_desktop_ = false;
  size_t hold_to_phone_from_ = kNever;
  std::vector<std::pair<int, std::vector<uint8_t>>> held_to_desktop_;
  std::vector<std::pair<sockaddr_in, std::vector<uint8_t>>> held_to_phone_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A phone connected through a relay to a desktop that echoes what it hears.
struct RelayedSession {
  std::vector<uint8_t> key = key_of(32, 1);
  EchoServer desktop;
  std::unique_ptr<Relay> relay;
  Inbox echoes; // outlives the phone, which delivers into it
  DtlsTransport phone;

  // Empty once the phone's handshake has started, else the error.
  std::string start(Relay::Copies copies = nullptr, Relay::Ahead ahead = nullptr,
                    std::vector<uint8_t> phone_key = {}) {
    std::string error = desktop.listen(key);
    if (!error.empty()) return error;
    relay = std::make_unique<Relay>(desktop.listener.port(), std::move(copies), std::move(ahead));
    phone.set_receive_callback(&Inbox::on_datagram, &echoes);
    return phone.connect("127.0.0.1", relay->port(),
                         credentials(phone_key.empty() ? key : std::move(phone_key)));
  }
  // Empty once the phone is connected, else the error.
  std::string connect(Relay::Copies copies = nullptr) {
    std::string error = start(std::move(copies));
    return error.empty() ? phone.wait_connected(kp::test::kNoDeadlineMs) : error;
  }
};

// One DTLS 1.2 record with the given header fields.
std::vector<uint8_t> record(uint8_t type, uint16_t epoch, uint64_t seq,
                            const std::vector<uint8_t>& body) {
  std::vector<uint8_t> r = {type, 0xFE, 0xFD, uint8_t(epoch >> 8), uint8_t(epoch)};
  for (int shift = 40; shift >= 0; shift -= 8) r.push_back(uint8_t(seq >> shift));
  r.push_back(uint8_t(body.size() >> 8));
  r.push_back(uint8_t(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<std::vector<uint8_t>> forgeries() {
  constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kData = 23;
  constexpr size_t kHeader = 13;
  // Far ahead of anything sent, so the replay window lets every one through to the cipher.
  uint64_t seq = uint64_t(1) << 40;
  std::mt19937 random(11);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(random());
    return b;
  };
  std::vector<std::vector<uint8_t>> out;
  for (size_t len = 0; len <= 40; ++len) {
    out.push_back(record(kData, 1, seq++, bytes(len)));
    out.push_back(record(kAlert, 1, seq++, bytes(len)));
    out.push_back(record(kHandshake, 1, seq++, bytes(len)));
  }
  out.push_back(record(kAlert, 0, seq++, {2, 40})); // fatal handshake failure, in the clear
  out.push_back(record(kAlert, 0, 0, {1, 0}));      // close notify, in the clear
  out.push_back(record(kAlert, 1, seq++, {2, 20})); // fatal bad record MAC, unprotected
  out.push_back(record(kChangeCipherSpec, 0, seq++, {1}));
  // Handshake messages in the clear after the handshake: a Finished and a new hello.
  std::vector<uint8_t> finished = {20, 0, 0, 12, 0, 5, 0, 0, 0, 0, 0, 12};
  auto verify = bytes(12);
  finished.insert(finished.end(), verify.begin(), verify.end());
  out.push_back(record(kHandshake, 0, seq++, finished));
  std::vector<uint8_t> hello = {1, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 40, 0xFE, 0xFD};
  auto rest = bytes(38);
  hello.insert(hello.end(), rest.begin(), rest.end());
  out.push_back(record(kHandshake, 0, 0, hello));
  // Well-sized records of a future epoch, and at the last sequence number.
  out.push_back(record(kHandshake, 2, 0, bytes(40)));
  out.push_back(record(kAlert, 2, 0, bytes(26)));
  out.push_back(record(kData, 0xFFFF, seq++, bytes(40)));
  out.push_back(record(kData, 1, (uint64_t(1) << 48) - 1, bytes(40)));
  out.push_back(record(kData, 1, seq++, bytes(18000))); // longer than any record may be
  // Two records in one datagram: a short one hidden behind a plausible one.
  auto pair = record(kData, 1, seq++, bytes(60));
  auto tail = record(kData, 1, seq++, bytes(5));
  pair.insert(pair.end(), tail.begin(), tail.end());
  out.push_back(pair);
  for (int i = 0; i < 100; ++i) out.push_back(bytes(1 + random() % 300));
  // A short record inside the body of one whose header is skipped without its body (a
  // foreign version, a version of the wrong minor, a length beyond any record): the
  // record layer reads on right behind the skipped header.
  auto hidden = record(kData, 1, seq++, bytes(1));
  for (uint16_t version : {0x0303, 0xFEFF}) {
    auto outer = record(kData, 0, seq++, hidden);
    outer[1] = uint8_t(version >> 8);
    outer[2] = uint8_t(version);
    out.push_back(outer);
  }
  auto overlong = hidden;
  overlong.resize(18000);
  out.push_back(record(kData, 0, seq++, overlong));
  // A short record at every place near 16.7 kB, where a record layer that reads a datagram
  // in chunks of its buffer's size would take up a second chunk.
  for (size_t at = 16690; at <= 16760; ++at) {
    auto d = record(kData, 0, seq++, std::vector<uint8_t>(16000));
    auto second = record(kData, 0, seq++, std::vector<uint8_t>(at - d.size() - kHeader));
    second.insert(second.end(), hidden.begin(), hidden.end());
    second.resize(second.size() + 100);
    second[11] = uint8_t((second.size() - kHeader) >> 8);
    second[12] = uint8_t(second.size() - kHeader);
    d.insert(d.end(), second.begin(), second.end());
    out.push_back(d);
  }
  return out;
}

TEST(DtlsForgery, UnauthenticatedDatagramsFromEitherEndsAddressLeaveTheSessionRunning) {
  RelayedSession link;
  ASSERT_EQ(link.connect(), "");
  auto& desktop = link.desktop;
  auto& relay = *link.relay;
  auto& phone = link.phone;
  auto& echoes = link.echoes;
  ASSERT_TRUE(eventually([&] { return desktop.count() == 1; }));
  auto accepted = desktop.accepted[0];

  // Every forgery goes both ways, each followed by a real message that the desktop echoes:
  // all of them must come back.
  auto all = forgeries();
  for (size_t i = 0; i < all.size(); ++i) {
    relay.forge_to_desktop(all[i]);
    relay.forge_to_phone(all[i]);
    uint8_t n[2] = {uint8_t(i >> 8), uint8_t(i)};
    phone.send(n, sizeof n);
    // Paced, so that loopback buffers are never the reason a message goes missing.
    ASSERT_TRUE(eventually([&] { return echoes.count() == i + 1 || !phone.is_connected(); })) << i;
    ASSERT_TRUE(phone.is_connected()) << "forgery " << i << ": " << hex(all[i]).substr(0, 40);
    ASSERT_TRUE(accepted->is_connected()) << "forgery " << i;
  }
  EXPECT_EQ(phone.last_error(), "");
  EXPECT_EQ(accepted->last_error(), "");
  EXPECT_EQ(accepted->counters().received, all.size());
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An ICMP error message about a UDP datagram from one loopback port to another, as a router
// or a firewall on the way would send it, or anyone who forges one.
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, uint16_t from_port, uint16_t to_port) {
  std::vector<uint8_t> m = {type, code, 0, 0, 0, 0, 0, 0};
  const uint8_t ip[20] = {0x45, 0, 0, 48, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  m.insert(m.end(), ip, ip + 20);
  uint16_t ck = checksum(ip, 20);
  m[8 + 10] = uint8_t(ck >> 8);
  m[8 + 11] = uint8_t(ck);
  const uint8_t udp[8] = {uint8_t(from_port >> 8),
                          uint8_t(from_port),
                          uint8_t(to_port >> 8),
                          uint8_t(to_port),
                          0,
                          28,
                          0,
                          0};
  m.insert(m.end(), udp, udp + 8);
  ck = checksum(m.data(), m.size());
  m[2] = uint8_t(ck >> 8);
  m[3] = uint8_t(ck);
  return m;
}

TEST(DtlsForgery, IcmpErrorsAboutTheLinkLeaveThePhonesSessionRunning) {
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (raw < 0) KP_CANNOT_RUN("no raw socket to send ICMP from");
  RelayedSession link;
  ASSERT_EQ(link.connect(), "");
  auto& relay = *link.relay;
  auto& phone = link.phone;
  auto& echoes = link.echoes;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Icmp {
    uint8_t type, code;
  };
  // Network, host and port unreachable; network and host unknown; administratively
  // prohibited (a firewall); time exceeded (a routing loop); a parameter problem.
  const Icmp errors[] = {{3, 0},  {3, 1},  {3, 3},  {3, 6}, {3, 7},
                         {3, 10}, {3, 13}, {11, 0}, {12, 0}};
  for (size_t i = 0; i < std::size(errors); ++i) {
    auto m = icmp_error(errors[i].type, errors[i].code, relay.phone_port(), relay.port());
    ASSERT_EQ(sendto(raw, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(m.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The socket may still hold the error when the phone sends, and a UDP datagram may then be
    // lost as on any network: the message goes again until its echo is back. No deadline: what
    // is judged is that the session stays up and carries it.
    const uint8_t n = uint8_t(i);
    bool back = false;
    for (int polls = 0; !back && phone.is_connected(); ++polls) {
      if (polls % 40 == 0) phone.send(&n, 1);
      for (const auto& d : echoes.take()) back = back || (d.size() == 1 && d[0] == n);
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(phone.is_connected()) << "ICMP type " << int(errors[i].type) << " code "
                                      << int(errors[i].code) << ": " << phone.last_error();
  }
  close(raw);
}

// A handshake message in the clear, whole, in one record of epoch 0.
std::vector<uint8_t> handshake(uint8_t type, uint16_t message_seq, const std::vector<uint8_t>& body,
                               size_t declared = 0, size_t offset = 0) {
  const size_t length = declared ? declared : body.size();
  std::vector<uint8_t> m = {type,
                            uint8_t(length >> 16),
                            uint8_t(length >> 8),
                            uint8_t(length),
                            uint8_t(message_seq >> 8),
                            uint8_t(message_seq),
                            uint8_t(offset >> 16),
                            uint8_t(offset >> 8),
                            uint8_t(offset),
                            uint8_t(body.size() >> 16),
                            uint8_t(body.size() >> 8),
                            uint8_t(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return record(22, 0, message_seq, m);
}

// What anyone who knows the desktop's address and the phone's port can send the phone while it
// is in its handshake, ahead of every datagram of the desktop's or only its first: none of it
// may end the handshake, nor make the phone blame the pairing key.
TEST(DtlsForgery, HandshakesFinishThroughForgedAlertsAndMalformedMessages) {
  std::mt19937 random(5);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(random());
    return b;
  };
  // A server hello framed as a desktop frames it, whose extended-master-secret extension
  // carries data it never has: only OpenSSL can refuse it, and that ends the handshake it
  // reaches.
  std::vector<uint8_t> refused = {0xFE, 0xFD};
  auto server_random = bytes(32);
  refused.insert(refused.end(), server_random.begin(), server_random.end());
  refused.insert(refused.end(), {0, 0x00, 0xA8, 0, 0, 6, 0x00, 0x17, 0, 2, 1, 2});

  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> forged;
    bool ahead_of_every; // else only ahead of the desktop's first datagram
  };
  std::vector<Case> cases = {
      {"a fatal alert in the clear", {record(21, 0, 7, {2, 40})}, true},
      {"20 warning alerts", std::vector<std::vector<uint8_t>>(20, record(21, 0, 7, {1, 90})), true},
      {"a close notify in the clear", {record(21, 0, 7, {1, 0})}, true},
      {"a garbage server hello", {handshake(2, 1, bytes(60))}, true},
      {"a one-byte fragment of a 100 kB server hello", {handshake(2, 1, bytes(1), 100000)}, true},
      {"a well-formed server hello OpenSSL refuses", {handshake(2, 1, refused)}, false},
  };
  std::vector<std::unique_ptr<RelayedSession>> phones;
  for (const auto& c : cases) {
    phones.push_back(std::make_unique<RelayedSession>());
    const bool every = c.ahead_of_every;
    const auto forged = c.forged;
    ASSERT_EQ(phones.back()->start(nullptr,
                                   [every, forged](size_t n) {
                                     return every || n == 0 ? forged
                                                            : std::vector<std::vector<uint8_t>>{};
                                   }),
              "")
        << c.what;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& phone = phones[i]->phone;
    EXPECT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "") << cases[i].what;
    EXPECT_EQ(phone.last_error(), "") << cases[i].what;
  }

  // A phone that really holds another key is still told so, through the same forgeries.
  RelayedSession wrong;
  const auto alerts = cases[1].forged;
  ASSERT_EQ(wrong.start(
                nullptr, [&](size_t) { return alerts; }, key_of(32, 99)),
            "");
  EXPECT_EQ(wrong.phone.wait_connected(kp::test::kNoDeadlineMs),
            "handshake or connection failed (check that both ends share the same pairing key)");
}

// A name that answers at two addresses, the first slow to bring the desktop's last flight: by
// the time it comes, the second has won. The desktop finished the first handshake as well,
// and must not keep it as a phone that nobody uses.
TEST(DtlsForgery, TheLoserOfAnAddressRaceThatTheDesktopFinishedIsClosed) {
  auto key = key_of(32, 1);
  EchoServer desktop;
  ASSERT_EQ(desktop.listen(key), "");
  Relay slow(desktop.listener.port()), fast(desktop.listener.port());
  slow.hold_to_phone_from(2); // the desktop's cipher change and Finished
  fast.hold_to_desktop();     // until the desktop has finished the slow one

  struct Named : net::ServiceResolve {};
  const std::vector<uint16_t> ports = {slow.port(), fast.port()};
  auto resolve = [ports](const net::ServiceInstance&,
                         std::function<void(const net::ResolvedAddress&)> found,
                         std::function<void()>) -> std::unique_ptr<net::ServiceResolve> {
    for (uint16_t port : ports) found(net::ResolvedAddress{"127.0.0.1", port, 0});
    return std::make_unique<Named>();
  };
  auto phone = std::make_shared<net::detail::RacingConnection>(
      net::Endpoint::create_service("Desk", "_orvane._udp", "local."),
      make_dtls_parameters(credentials(key)), resolve);
  std::atomic<int> ready{0}, failed{0};
  phone->set_queue(net::make_queue("phone"));
  phone->set_state_changed_handler([&](net::ConnectionState state, const net::Error*) {
    ready += state == net::ConnectionState::Ready;
    failed += state == net::ConnectionState::Failed;
  });
  phone->start();

  ASSERT_TRUE(eventually([&] { return desktop.count() == 1; }));
  fast.release();
  ASSERT_TRUE(eventually([&] { return ready == 1 && desktop.count() == 2; }));
  slow.release();
  auto connected = [&] {
    std::lock_guard lock(desktop.mutex);
    return std::count_if(desktop.accepted.begin(), desktop.accepted.end(),
                         [](const auto& t) { return t->is_connected(); });
  };
  EXPECT_TRUE(eventually([&] { return connected() == 1; }));
  EXPECT_EQ(connected(), 1);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(failed, 0);
  phone->cancel();
}

TEST(DtlsForgery, HandshakesFinishWhenThePathLosesOrRepeatsAnyOfTheirFlights) {
  struct Case {
    const char* what;
    bool to_desktop;
    size_t n; // the n-th datagram that way, or every one with kEvery
    int copies;
  };
  constexpr size_t kEvery = ~size_t(0);
  const Case cases[] = {
      {"the first hello lost", true, 0, 0},
      {"the cookie request lost", false, 0, 0},
      {"the hello with the cookie lost", true, 1, 0},
      {"the desktop's hello lost", false, 1, 0},
      {"the phone's last flight lost", true, 2, 0},
      {"the desktop's last flight lost", false, 2, 0},
      {"every datagram to the desktop twice", true, kEvery, 2},
      {"every datagram to the phone twice", false, kEvery, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayedSession link;
    ASSERT_EQ(link.connect([&](bool to_desktop, size_t n) {
      return to_desktop == c.to_desktop && (c.n == kEvery || c.n == n) ? c.copies : 1;
    }),
              "");
    auto& phone = link.phone;
    const uint8_t ping[] = {7};
    // A message sent at once may meet the desktop's last flight still on its way.
    ASSERT_TRUE(eventually([&] {
      phone.send(ping, 1);
      return link.echoes.count() > 0;
    }));
    EXPECT_TRUE(phone.is_connected());
    ASSERT_TRUE(eventually([&] { return link.desktop.count() == 1; }));
    EXPECT_TRUE(link.desktop.accepted[0]->is_connected());
  }
}

} // namespace
} // namespace kp
