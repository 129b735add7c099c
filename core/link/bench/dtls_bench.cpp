// Cost of the DTLS layer: how long a handshake takes on loopback, and datagram round trips
// per second through DTLS against plain UDP between two sockets on the same host.

#include "core/link/tests/dtls_test_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kp {
namespace {

using namespace kp::testing;

const std::vector<uint8_t> kKey = key_of(32, 11);

void BM_Handshake(benchmark::State& state) {
  EchoServer desktop;
  if (!desktop.listen(kKey).empty()) {
    state.SkipWithError("listen failed");
    return;
  }
  for (auto _ : state) {
    DtlsTransport phone;
    phone.connect("127.0.0.1", desktop.listener.port(), credentials(kKey));
    if (!phone.wait_connected(10000).empty()) {
      state.SkipWithError("handshake failed");
      break;
    }
    state.PauseTiming();
    phone.close();
    desktop.release_all();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Handshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

struct Counter {
  std::atomic<uint64_t> n{0};
  static void on_datagram(const uint8_t*, size_t, void* ctx) {
    static_cast<Counter*>(ctx)->n.fetch_add(1, std::memory_order_release);
  }
};

void BM_RoundTripDtls(benchmark::State& state) {
  EchoServer desktop;
  DtlsTransport phone;
  Counter echoes;
  phone.set_receive_callback(&Counter::on_datagram, &echoes);
  if (!desktop.listen(kKey).empty() ||
      !phone.connect("127.0.0.1", desktop.listener.port(), credentials(kKey)).empty() ||
      !phone.wait_connected(10000).empty()) {
    state.SkipWithError("could not connect");
    return;
  }
  std::vector<uint8_t> datagram(size_t(state.range(0)), 0x5a);
  uint64_t expected = 0;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    phone.send(datagram.data(), datagram.size());
    ++expected;
    while (echoes.n.load(std::memory_order_acquire) < expected) {
    }
  }
  getrusage(RUSAGE_SELF, &after);
  state.SetItemsProcessed(int64_t(expected));
  // Every thread of the process that went to sleep and was woken again, both ends together
  // (this thread spins): a count, so it holds however busy the machine is.
  state.counters["wakeups_per_round_trip"] =
      double(after.ru_nvcsw - before.ru_nvcsw) / double(std::max<uint64_t>(expected, 1));
}
BENCHMARK(BM_RoundTripDtls)->Arg(112)->Arg(1400)->UseRealTime();

// The same exchange over two plain UDP sockets, echoed by a thread in blocking calls.
void BM_RoundTripPlainUdp(benchmark::State& state) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);

  std::thread echo([server] {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n =
          recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;
      if (n == 1 && buf[0] == 0) return; // stop
      sendto(server, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });

  std::vector<uint8_t> datagram(size_t(state.range(0)), 0x5a);
  uint8_t buf[2048];
  for (auto _ : state) {
    send(client, datagram.data(), datagram.size(), 0);
    recv(client, buf, sizeof buf, 0);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  uint8_t stop = 0;
  send(client, &stop, 1, 0);
  echo.join();
  close(client);
  close(server);
}
BENCHMARK(BM_RoundTripPlainUdp)->Arg(112)->Arg(1400)->UseRealTime();

} // namespace
} // namespace kp

BENCHMARK_MAIN();
