// What the tick thread does per datagram it sends to real DTLS phones, counted, not timed: heap
// allocations (a counting operator new) and system calls (every one the thread makes, trapped
// by a seccomp filter on that thread alone and then made on its behalf). The reference, in the
// same run and to the same phones: the queued hand-over the tick used before (the datagram
// copied into a new vector, wrapped with its completion in a std::function and posted to the
// connection's queue, which encrypts and sends it on a network thread).

#include "core/engine/tests/counting_new.h"
#include "core/engine/tests/dtls_phone.h"
#include "core/engine/tests/engine_test_support.h"
#include "platform/net/queue.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

// The one place a counted thread's system calls are really made: the filter lets through only
// calls from the instruction before kp_counted_syscall_return.
extern "C" long kp_counted_syscall(long nr, long a, long b, long c, long d, long e, long f);
asm(R"(
  .text
  .globl kp_counted_syscall
  .type kp_counted_syscall, @function
kp_counted_syscall:
  movq %rdi, %rax
  movq %rsi, %rdi
  movq %rdx, %rsi
  movq %rcx, %rdx
  movq %r8, %r10
  movq %r9, %r8
  movq 8(%rsp), %r9
  syscall
  .globl kp_counted_syscall_return
kp_counted_syscall_return:
  ret
)");
extern "C" char kp_counted_syscall_return[];

namespace {

thread_local long t_syscalls = 0;
thread_local long t_sendmmsg = 0;

void on_sigsys(int, siginfo_t* info, void* context) {
  greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  ++t_syscalls;
  if (info->si_syscall == SYS_sendmmsg) ++t_sendmmsg;
  r[REG_RAX] = kp_counted_syscall(info->si_syscall, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10],
                                  r[REG_R8], r[REG_R9]);
}

// From here on every system call of the calling thread (and of threads it starts) is counted.
// There is no way back: run it on a thread that ends when the counting is over.
bool count_this_threads_syscalls() {
  struct sigaction sa {};
  sa.sa_sigaction = &on_sigsys;
  sa.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
  const auto site = reinterpret_cast<uint64_t>(kp_counted_syscall_return);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 4, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(site), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(site >> 32), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct Counts {
  long allocations = 0, syscalls = 0, sendmmsg = 0;
  template <typename Fn>
  void add(Fn&& fn) {
    const long a = t_allocations, s = t_syscalls, m = t_sendmmsg;
    fn();
    allocations += t_allocations - a;
    syscalls += t_syscalls - s;
    sendmmsg += t_sendmmsg - m;
  }
};

bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BM_TickSendCounts(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  constexpr int kWarmUp = 50, kTicks = 300;
  kp::test::SimulatedPipes pipes{hal::ClockKind::Manual};
  auto ticker = std::make_shared<kp::ManualTick>();
  // Every datagram leaves from the counted thread: no helpers.
  kp::DesktopEngine engine(kp::test_parts(ticker, 0, true));
  auto cfg = kp::test::test_config(n);
  cfg.accept_any = true;
  if (!engine.start(cfg).empty() || !eventually([&] { return engine.listen_port() != 0; })) {
    state.SkipWithError("the engine did not start");
    return;
  }
  std::vector<std::unique_ptr<kp::test::DtlsPhone>> phones;
  for (size_t i = 0; i < n; ++i) {
    const auto id = kp::test::device_id(static_cast<uint8_t>(i + 1));
    phones.push_back(std::make_unique<kp::test::DtlsPhone>(id));
    if (!phones.back()->join(engine.listen_port())) {
      state.SkipWithError("a phone did not connect");
      return;
    }
  }
  if (!eventually([&] {
        for (auto& p : phones)
          if (!p->active()) return false;
        return true;
      })) {
    state.SkipWithError("not every phone became active");
    return;
  }
  const auto peers = engine.peers_for_test();
  std::vector<kp::net::QueuePtr> queues;
  for (size_t i = 0; i < peers.size(); ++i) queues.push_back(kp::net::make_queue("reference"));

  Counts tick, reference;
  long datagrams = 0;
  bool counted = false;
  for (auto _ : state) {
    std::thread([&] {
      counted = count_this_threads_syscalls();
      const std::vector<float> frame(480, 0.1f);
      const std::vector<uint8_t> datagram(100, 0x5a);
      auto next = std::chrono::steady_clock::now();
      auto paced = [&](auto&& step) {
        step();
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      };
      const auto sent = [&] {
        long s = 0;
        for (auto& p : peers)
          s += static_cast<long>(static_cast<kp::DtlsTransport&>(*p->transport).counters().sent);
        return s;
      };
      for (int t = 0; t < kWarmUp + kTicks; ++t)
        paced([&] {
          for (auto& p : peers) p->send_ring.write(frame.data(), frame.size());
          if (t < kWarmUp) {
            ticker->step();
            return;
          }
          const long before = sent();
          tick.add([&] { ticker->step(); });
          datagrams += sent() - before;
        });
      // As many datagrams again, handed over the old way.
      const long per_round = datagrams / kTicks;
      for (int t = 0; t < kTicks; ++t)
        paced([&] {
          reference.add([&] {
            for (long i = 0; i < per_round; ++i) {
              const size_t phone = static_cast<size_t>(i) % peers.size();
              std::shared_ptr<kp::Transport> transport = peers[phone]->transport;
              std::function<void(bool)> done = [transport](bool) {};
              queues[phone]->async([transport, done = std::move(done),
                                    copy = std::vector<uint8_t>(datagram.begin(), datagram.end())] {
                done(transport->send(copy.data(), copy.size()));
              });
            }
          });
        });
    }).join();
  }
  if (!counted) state.SkipWithError("seccomp is not available: system calls were not counted");
  const auto per = [&](long v) { return datagrams ? static_cast<double>(v) / datagrams : 0.0; };
  const auto ref_datagrams = static_cast<double>(std::max(datagrams / kTicks * kTicks, 1L));
  state.counters["datagrams"] = static_cast<double>(datagrams);
  state.counters["allocs_per_dgram"] = per(tick.allocations);
  state.counters["syscalls_per_dgram"] = per(tick.syscalls);
  state.counters["sendmmsg_per_tick"] = static_cast<double>(tick.sendmmsg) / kTicks;
  state.counters["ref_allocs_per_dgram"] =
      static_cast<double>(reference.allocations) / ref_datagrams;
  state.counters["ref_syscalls_per_dgram"] =
      static_cast<double>(reference.syscalls) / ref_datagrams;
  engine.stop();
}
BENCHMARK(BM_TickSendCounts)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
