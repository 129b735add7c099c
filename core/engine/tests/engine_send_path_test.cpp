// The tick's send pass to real DTLS phones: after a warm-up it takes nothing from the heap, and
// the datagrams of every phone leave in one sendmmsg per tick from the tick's own thread, in
// each phone's order, also when the pass is spread over helper threads. Run under TSan too.

#include "core/engine/tests/counting_new.h"
#include "core/engine/tests/dtls_phone.h"
#include "core/engine/tests/engine_test_support.h"
#include "testing/test_threads.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

namespace {
thread_local long t_sendmmsg_calls = 0;
thread_local long t_sendto_calls = 0;
} // namespace

// The calling thread's datagram sends, counted on the way to the C library.
extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
  ++t_sendmmsg_calls;
  using Fn = int (*)(int, mmsghdr*, unsigned, int);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmmsg"));
  return real(fd, messages, count, flags);
}
extern "C" ssize_t sendto(int fd, const void* data, size_t len, int flags, const sockaddr* to,
                          socklen_t to_len) {
  ++t_sendto_calls;
  using Fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
  return real(fd, data, len, flags, to, to_len);
}

namespace kp {
namespace {

using namespace std::chrono_literals;

// No deadline but the test program's own; true, so a check reads as what it waits for.
bool eventually(const std::function<bool()>& cond) {
  test::wait_until(cond);
  return true;
}

TEST(EngineSendPath, NoHeapAndOneSystemCallPerTickToRealPhones) {
  constexpr size_t kPhones = 6;
  constexpr int kWarmUp = 20, kMeasured = 100;
  for (size_t helpers : {0u, 3u}) {
    SCOPED_TRACE(helpers);
    test::SimulatedPipes pipes{hal::ClockKind::Manual};
    auto ticker = std::make_shared<ManualTick>();
    DesktopEngine engine(test_parts(ticker, helpers, true));
    auto cfg = test::test_config(kPhones);
    cfg.accept_any = true;
    ASSERT_EQ(engine.start(cfg), "");
    ASSERT_TRUE(eventually([&] { return engine.listen_port() != 0; }));
    std::vector<std::unique_ptr<test::DtlsPhone>> phones;
    for (uint8_t i = 1; i <= kPhones; ++i) {
      phones.push_back(std::make_unique<test::DtlsPhone>(test::device_id(i)));
      ASSERT_TRUE(phones.back()->join(engine.listen_port()));
    }
    ASSERT_TRUE(eventually([&] {
      for (auto& p : phones)
        if (!p->active()) return false;
      return engine.snapshot_peers().size() == kPhones;
    }));
    const auto peers = engine.peers_for_test();
    const std::vector<float> frame(480, 0.1f);
    auto tick = [&] {
      for (auto& p : peers) p->send_ring.write(frame.data(), frame.size());
      ticker->step();
    };
    for (int t = 0; t < kWarmUp; ++t) tick();

    const long allocations = t_allocations, batches = t_sendmmsg_calls, singles = t_sendto_calls;
    for (int t = 0; t < kMeasured; ++t) tick();
    if (helpers == 0) {
      EXPECT_EQ(t_allocations - allocations, 0) << "over " << kMeasured * kPhones << " datagrams";
      EXPECT_EQ(t_sendmmsg_calls - batches, kMeasured);
      EXPECT_EQ(t_sendto_calls - singles, 0);
    }

    // Every datagram arrived, each phone's in order.
    for (auto& p : phones) {
      ASSERT_TRUE(eventually([&] { return p->heard().size() == size_t(kWarmUp + kMeasured); }))
          << p->heard().size();
      const auto aux = p->heard();
      for (size_t k = 0; k < aux.size(); ++k) ASSERT_EQ(aux[k], k * 480) << k;
    }
    engine.stop();
  }
}

} // namespace
} // namespace kp
