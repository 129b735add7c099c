// What floods on loopback cost the desktop's listener: its memory and whether phones still get
// in while one address resends a ClientHello as fast as it can, and what a phone flooding its
// own session costs the other phones. Each run is one scenario; the figures are counters.

#include "core/link/tests/dtls_test_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kp {
namespace {

using namespace kp::testing;
using Clock = std::chrono::steady_clock;

// The same key goes to the desktop's listener and to every phone, so their handshakes agree.
const std::vector<uint8_t> kKey = key_of(32, 11);

// Reads the second field of /proc/self/statm, the resident page count, and turns it into MiB by
// the page size: 25,600 pages of 4,096 bytes give 100 MB. If the file cannot be read, both fields
// stay 0 and the result is 0.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A phone's first datagram: a ClientHello without a cookie.
std::vector<uint8_t> client_hello() {
  // Builds a client limited to DTLS 1.2 and a PSK cipher, on memory BIOs. One handshake step
  // writes the first flight into `wbio` with no network at all; the call then stops, waiting for a
  // reply that never comes.
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio, &data);
  // Copied out before SSL_free, because SSL_set_bio handed both BIOs, and with them `data`, to the
  // SSL object. A negative length becomes an empty hello.
  std::vector<uint8_t> hello(data, data + std::max(len, 0L));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Sockets on one loopback address sending the same datagram to a port at a steady rate, from
// their own thread, until destroyed.
class Flood {
public:
  // Each socket binds to `from` with port 0, so the kernel picks its port, and connects to the
  // target so sendmmsg needs no address. The datagrams thus come from one address but several
  // source ports.
  Flood(uint16_t port, const char* from, std::vector<uint8_t> datagram, double per_second,
        size_t sockets = 8)
      : datagram_(std::move(datagram)), per_second_(per_second) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < sockets; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds_.push_back(fd);
    }
    // Started last, once `fds_` is full, because `run` reads it from the new thread.
    thread_ = std::thread([this] { run(); });
  }
  // `run` checks `stop_` on each pass. The sockets close only after the thread has ended, so no
  // send can hit a closed descriptor.
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  uint64_t sent() const { return sent_; }

private:
  // Paces by the clock, not by sleeps. The due count is rate times elapsed seconds: at 100,000/s
  // and 0.25 s that is 25,000, and with 24,990 sent the batch is min(64, 10 + 1) = 11. Only what
  // sendmmsg reports as sent is counted, so a short or failed batch is made up on later passes.
  // Batches go out through the sockets in turn.
  void run() {
    constexpr size_t kBatch = 64;
    std::array<iovec, kBatch> parts{};
    std::array<mmsghdr, kBatch> messages{};
    // All 64 messages share the one datagram buffer and carry no address, since every socket is
    // connected.
    for (size_t i = 0; i < kBatch; ++i) {
      parts[i] = iovec{datagram_.data(), datagram_.size()};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const auto start = Clock::now();
    size_t turn = 0;
    while (!stop_) {
      const double due = per_second_ * std::chrono::duration<double>(Clock::now() - start).count();
      if (double(sent_) >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      // The +1 sends at least one datagram when the due count is less than one ahead of `sent_`.
      const size_t n = std::min(kBatch, size_t(due - double(sent_)) + 1);
      const int fd = fds_[turn++ % fds_.size()];
      const int done = sendmmsg(fd, messages.data(), unsigned(n), 0);
      if (done > 0) sent_ += uint64_t(done);
    }
  }

  std::vector<uint8_t> datagram_;
  const double per_second_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// One address resends a plain ClientHello at range(0) thousand a second for range(1) seconds;
// a phone on another address tries to connect once a second meanwhile.
void BM_HelloFloodFromOneAddress(benchmark::State& state) {
  // range(0) is in thousands a second: Args {100, 10} means 100,000 hellos a second for 10 s.
  const double rate = double(state.range(0)) * 1000.0;
  const auto length = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    EchoServer desktop;
    if (!desktop.listen(kKey).empty()) {
      state.SkipWithError("listen failed");
      return;
    }
    // Taken after listening but before the flood starts, so the growth counters measure the flood
    // alone.
    const double idle = resident_mb();
    double peak = idle;
    size_t tried = 0, connected = 0;
    double slowest_ms = 0;
    uint64_t sent = 0;
    {
      Flood flood(desktop.listener.port(), "127.0.0.2", client_hello(), rate);
      const auto end = Clock::now() + length;
      // Each attempt waits at most 3 s. Its time counts toward the slowest connect whether or not
      // it got in. Memory is sampled before and after the half-second pause.
      while (Clock::now() < end) {
        DtlsTransport phone;
        ++tried;
        const auto began = Clock::now();
        if (phone.connect("127.0.0.1", desktop.listener.port(), credentials(kKey)).empty() &&
            phone.wait_connected(3000).empty())
          ++connected;
        slowest_ms = std::max(
            slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        peak = std::max(peak, resident_mb());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peak = std::max(peak, resident_mb());
      }
      // Read inside the block, before the flood is destroyed and stops sending.
      sent = flood.sent();
    }
    // A second after the flood ends, `held_after_MB` shows what the listener has not given back.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["idle_MB"] = idle;
    state.counters["peak_growth_MB"] = peak - idle;
    state.counters["held_after_MB"] = resident_mb() - idle;
    // Divided by the requested length, not the time actually measured.
    state.counters["hellos_per_s"] = double(sent) / double(state.range(1));
    state.counters["phones_in"] = double(connected);
    state.counters["phones_tried"] = double(tried);
    state.counters["slowest_connect_ms"] = slowest_ms;
  }
}
BENCHMARK(BM_HelloFloodFromOneAddress)
    ->Args({100, 10})
    ->Args({340, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Counts what the desktop hears from each phone.
struct CountingDesktop {
  // Guards `accepted` and the map; the counters themselves are atomic and are bumped without it.
  std::mutex mutex;
  std::vector<std::shared_ptr<DtlsTransport>> accepted;
  // Each counter sits behind a unique_ptr, so its address, handed to the transport as the
  // callback's context, stays fixed as the map grows.
  std::map<DtlsTransport*, std::unique_ptr<std::atomic<uint64_t>>> heard;
  DtlsListener listener;

  static void on_datagram(const uint8_t*, size_t, void* ctx) {
    static_cast<std::atomic<uint64_t>*>(ctx)->fetch_add(1, std::memory_order_relaxed);
  }
  // The counter exists before the callback is set, so the first datagram already has somewhere to
  // land. A transport's index in `accepted` is its order of arrival.
  static void on_transport(std::shared_ptr<DtlsTransport> transport, void* ctx) {
    auto* self = static_cast<CountingDesktop*>(ctx);
    std::lock_guard lock(self->mutex);
    auto& count = self->heard[transport.get()];
    count = std::make_unique<std::atomic<uint64_t>>(0);
    transport->set_receive_callback(&on_datagram, count.get());
    self->accepted.push_back(std::move(transport));
  }
  uint64_t heard_from(size_t i) {
    std::lock_guard lock(mutex);
    return heard[accepted[i].get()]->load();
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return accepted.size();
  }
};

// Phone 0 floods its own session at range(0) thousand datagrams a second; seven others send a
// 10 ms frame each, as phones do, for range(1) seconds. Their loss is what the flood costs them.
void BM_SelfFloodCostsTheOthers(benchmark::State& state) {
  constexpr size_t kPhones = 8;
  const double flood_rate = double(state.range(0)) * 1000.0;
  const auto length = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    CountingDesktop desktop;
    if (!desktop.listener.listen(0, credentials(kKey), &CountingDesktop::on_transport, &desktop, "")
             .empty()) {
      state.SkipWithError("listen failed");
      return;
    }
    std::array<DtlsTransport, kPhones> phones;
    // Phones connect one at a time, and each waits until the desktop has counted it. That makes
    // `accepted[p]` phone p, which `heard_from(p)` relies on.
    for (size_t p = 0; p < kPhones; ++p) {
      if (!phones[p].connect("127.0.0.1", desktop.listener.port(), credentials(kKey)).empty() ||
          !phones[p].wait_connected(10000).empty() ||
          !eventually([&] { return desktop.count() == p + 1; })) {
        state.SkipWithError("could not connect");
        return;
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0};
    // Paced like Flood, but one send per pass, sleeping 100 µs whenever it is ahead of the due
    // count.
    std::thread flooding([&] {
      const std::vector<uint8_t> frame(112, 0x5a);
      const auto start = Clock::now();
      while (!stop) {
        const double due = flood_rate * std::chrono::duration<double>(Clock::now() - start).count();
        if (double(flooded) >= due) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        phones[0].send(frame.data(), frame.size());
        ++flooded;
      }
    });
    const std::vector<uint8_t> frame(112, 0x33);
    uint64_t sent_each = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < length) {
      for (size_t p = 1; p < kPhones; ++p) phones[p].send(frame.data(), frame.size());
      ++sent_each;
      // Sleeps until start plus 10 ms times frames sent, so time spent sending does not pile up as
      // drift.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * sent_each);
    }
    stop = true;
    flooding.join();
    // Lets datagrams still in flight arrive before the counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t heard = 0;
    for (size_t p = 1; p < kPhones; ++p) heard += desktop.heard_from(p);
    const double sent = double(sent_each * (kPhones - 1));
    // With seven phones sending 1,000 frames each, 7,000 are sent; 6,930 heard gives 1%.
    state.counters["others_loss_pct"] = 100.0 * (sent - double(heard)) / sent;
    state.counters["flood_per_s"] = double(flooded) / double(state.range(1));
    state.counters["flood_heard_pct"] = 100.0 * double(desktop.heard_from(0)) / double(flooded);
    desktop.listener.stop();
  }
}
BENCHMARK(BM_SelfFloodCostsTheOthers)
    ->Args({50, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The desktop's receiver of phones 0..range(0)-1 takes range(1) ms a datagram (a phone whose
// work is slow), and those phones keep it busy; the other phones of eight ping every 10 ms and
// their echoes are timed, for 10 s. The network has as many threads as this machine's
// clamp(cores / 2, 2, 4); run with slow phones at least that many.
void BM_SlowPhonesCostTheOthers(benchmark::State& state) {
  constexpr size_t kPhones = 8;
  const size_t slow = size_t(state.range(0));
  const auto slow_work = std::chrono::milliseconds(state.range(1));
  struct Pings {
    std::mutex mutex;
    std::vector<double> round_trips_ms;
    // A ping carries its send time from the steady clock, and the echo brings it back. The length
    // check drops the echoes of the slow phones' 112-byte frames.
    static void on_echo(const uint8_t* data, size_t len, void* ctx) {
      if (len != sizeof(int64_t)) return;
      int64_t sent = 0;
      std::memcpy(&sent, data, sizeof sent);
      const double ms = double(Clock::now().time_since_epoch().count() - sent) / 1e6;
      auto* self = static_cast<Pings*>(ctx);
      std::lock_guard lock(self->mutex);
      self->round_trips_ms.push_back(ms);
    }
  };
  for (auto _ : state) {
    SlowPhonesDesktop desktop(slow, slow_work);
    if (!desktop.listen(kKey).empty()) {
      state.SkipWithError("listen failed");
      return;
    }
    std::array<DtlsTransport, kPhones> phones;
    std::array<Pings, kPhones> pings;
    for (size_t p = 0; p < kPhones; ++p) {
      phones[p].set_receive_callback(&Pings::on_echo, &pings[p]);
      if (!phones[p].connect("127.0.0.1", desktop.listener.port(), credentials(kKey)).empty() ||
          !phones[p].wait_connected(10000).empty() ||
          !eventually([&] { return desktop.count() == p + 1; })) {
        state.SkipWithError("could not connect");
        return;
      }
    }
    const std::vector<uint8_t> frame(112, 0x5a);
    // A turn is 2 ms. Each slow phone sends every turn, 500 a second; the others ping every fifth
    // turn, every 10 ms.
    uint64_t turns = 0, pinged = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10)) {
      // The slow phones send faster than their work is done: theirs always waits.
      for (size_t p = 0; p < slow; ++p) phones[p].send(frame.data(), frame.size());
      if (turns % 5 == 0)
        for (size_t p = slow; p < kPhones; ++p) {
          const int64_t now = Clock::now().time_since_epoch().count();
          phones[p].send(reinterpret_cast<const uint8_t*>(&now), sizeof now);
          ++pinged;
        }
      ++turns;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(2) * turns);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> all;
    for (size_t p = slow; p < kPhones; ++p) {
      std::lock_guard lock(pings[p].mutex);
      all.insert(all.end(), pings[p].round_trips_ms.begin(), pings[p].round_trips_ms.end());
    }
    std::sort(all.begin(), all.end());
    // The 99th percentile by index: 3,500 samples give index 3,465. The value is -1 when no echo
    // came back.
    state.counters["others_p99_ms"] = all.empty() ? -1 : all[all.size() * 99 / 100];
    // A ping whose echo has not come back by the end of the half-second wait counts as lost.
    state.counters["others_loss_pct"] = 100.0 * double(pinged - all.size()) / double(pinged);
    for (size_t p = 0; p < slow; ++p) phones[p].set_receive_callback(nullptr, nullptr);
    desktop.stop();
  }
}
BENCHMARK(BM_SlowPhonesCostTheOthers)
    ->Args({4, 5})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace kp

BENCHMARK_MAIN();
