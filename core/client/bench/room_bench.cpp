// A room on one machine: N real phone clients over DTLS on 127.0.0.1, in a second process on the
// other cores, against one desktop engine whose process is held to two cores. Reports the
// engine's tick durations (p50, p99 in 50 µs steps up to 50 ms, beyond that the longest tick's
// length; max: the longest tick's length), the ticks that ended past
// their 10 ms deadline, the mixer-slot ring underruns and the engine process's CPU use, all over
// the measured stretch after a warm-up, and the engine's resident memory per phone.
// ORVANE_ROOM_SECONDS sets the stretch (60 s unless given).

#include "core/client/bench/bench_engine.h"
#include "core/client/kp_client.h"
#include "core/engine/kp_engine_internal.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kEngineCores = 2;
cpu_set_t g_phone_cores;

// A core set as a comma-separated list of core numbers, and back.
std::string cores_to_text(const cpu_set_t& set) {
  std::string text;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!text.empty()) text += ',';
    text += std::to_string(c);
  }
  return text;
}

cpu_set_t cores_from_text(const char* text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const long c = std::strtol(p, &end, 10);
    if (end == p) break;
    if (c >= 0 && c < CPU_SETSIZE) CPU_SET(static_cast<int>(c), &set);
    p = *end == ',' ? end + 1 : end;
  }
  return set;
}

double seconds_measured() {
  const char* s = std::getenv("ORVANE_ROOM_SECONDS");
  const double v = s ? std::atof(s) : 0.0;
  return v > 0.0 ? v : 60.0;
}

// The phones' process: connects `n` clients, feeds and drains them in 10 ms blocks at the real
// pace until its standard input closes, then prints their speaker underruns.
int run_phones(int n, uint16_t port) {
  if (CPU_COUNT(&g_phone_cores) > 0) sched_setaffinity(0, sizeof g_phone_cores, &g_phone_cores);
  const auto key = kp::test::test_key();
  std::vector<kp_client*> clients;
  for (int i = 0; i < n; ++i) {
    kp_client* c = kp_client_create(0, 0, 0);
    kp_client_connect_address(c, "127.0.0.1", port, key.data(), key.size(), nullptr, nullptr, 0);
    clients.push_back(c);
  }
  uint64_t underruns = 0;
  {
    kp::test::PhoneAudio audio(clients);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  for (auto* c : clients) {
    kp_client_stats_info s;
    kp_client_stats(c, &s);
    underruns += s.speaker_underruns;
    kp_client_destroy(c);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(underruns));
  return 0;
}

// The phones' process seen from the engine's side.
class Phones {
public:
  Phones(int n, uint16_t port) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    const std::string count = std::to_string(n), at = std::to_string(port),
                      cores = cores_to_text(g_phone_cores);
    char* argv[] = {const_cast<char*>("room_bench"),  const_cast<char*>("--phones"),
                    const_cast<char*>(count.c_str()), const_cast<char*>(at.c_str()),
                    const_cast<char*>(cores.c_str()), nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }
  ~Phones() { finish(); }
  bool running() const { return pid_ > 0; }

  // Ends the phones and returns their speaker underruns.
  uint64_t finish() {
    if (pid_ <= 0) return 0;
    close(stdin_);
    char text[64] = {};
    size_t got = 0;
    for (ssize_t r;
         got + 1 < sizeof text && (r = read(stdout_, text + got, sizeof text - 1 - got)) > 0;)
      got += static_cast<size_t>(r);
    close(stdout_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::strtoull(text, nullptr, 10);
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// The engine process's resident memory. Heap the allocator keeps after frees is handed back
// first, or whatever an earlier benchmark freed would show as this one's growth or shrinkage.
double resident_kb() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

struct Sample {
  kp::TickTimes ticks;
  uint64_t overruns = 0;
  uint64_t ring_underruns = 0;
  double cpu_s = 0.0;
  std::chrono::steady_clock::time_point at;
};

Sample sample(kp::DesktopEngine& engine) {
  Sample s;
  s.ticks = engine.tick_times();
  s.overruns = engine.counters().overruns;
  for (const auto& p : engine.snapshot_peers()) s.ring_underruns += p.ring_underruns;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  s.cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  s.at = std::chrono::steady_clock::now();
  return s;
}

// Quantile q of the ticks counted since the tick times were restarted: the upper edge of its
// bucket, or, in the overflow bucket, the longest tick's length (never an edge the tick was
// longer than).
double tick_ms(const kp::TickTimes& t, double q) {
  uint64_t total = t.overflow;
  for (uint64_t c : t.counts) total += c;
  if (total == 0) return 0.0;
  const auto rank = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < kp::TickTimes::kBuckets && rank < total; ++i) {
    seen += t.counts[i];
    if (seen >= rank) return static_cast<double>((i + 1) * kp::TickTimes::kBucketNs) / 1e6;
  }
  return static_cast<double>(t.max_ns) / 1e6;
}

void BM_EngineTickWithDtlsPhones(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string error;
  kp_engine* handle = kp::test::start_bench_engine(static_cast<uint32_t>(n), "bench-room", error);
  if (!handle) {
    state.SkipWithError(error.c_str());
    return;
  }
  kp::DesktopEngine& engine = *kp_engine_core(handle);
  const double rss_before = resident_kb();
  Phones phones(n, kp_engine_port(handle));
  // A benchmark has no test time-out over it: it gives the phones 30 s to become active.
  auto all_active = [&] {
    int active = 0;
    for (const auto& p : engine.snapshot_peers()) active += p.state == kp::SessionState::Active;
    return active == n;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (phones.running() && !all_active() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  const bool all = phones.running() && all_active();
  if (!all) {
    state.SkipWithError("not every phone became active");
  } else {
    for (auto _ : state) {
      std::this_thread::sleep_for(3s); // jitter buffers and rings settle
      engine.restart_tick_times();
      const Sample a = sample(engine);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds_measured()));
      const Sample b = sample(engine);
      const double wall = std::chrono::duration<double>(b.at - a.at).count();
      state.counters["tick_p50_ms"] = tick_ms(b.ticks, 0.5);
      state.counters["tick_p99_ms"] = tick_ms(b.ticks, 0.99);
      state.counters["tick_max_ms"] = tick_ms(b.ticks, 1.0);
      state.counters["ticks_over_50ms"] = static_cast<double>(b.ticks.overflow);
      state.counters["deadline_misses"] = static_cast<double>(b.overruns - a.overruns);
      state.counters["ring_underruns"] = static_cast<double>(b.ring_underruns - a.ring_underruns);
      state.counters["engine_cpu_pct"] = 100.0 * (b.cpu_s - a.cpu_s) / wall;
      state.counters["kb_per_phone"] = (resident_kb() - rss_before) / n;
    }
  }
  state.counters["phone_underruns"] = static_cast<double>(phones.finish());
  kp_engine_destroy(handle);
}
BENCHMARK(BM_EngineTickWithDtlsPhones)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(24)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
  // The phones' process inherits the engine's two cores, so it is told its own on the command
  // line rather than working them out from its mask.
  if (argc >= 5 && std::strcmp(argv[1], "--phones") == 0) {
    g_phone_cores = cores_from_text(argv[4]);
    return run_phones(std::atoi(argv[2]), static_cast<uint16_t>(std::atoi(argv[3])));
  }
  // Before any thread exists: this process and every thread it makes stay on two cores, and
  // the phones' process gets the others.
  cpu_set_t allowed;
  CPU_ZERO(&g_phone_cores);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    g_phone_cores = allowed;
    cpu_set_t engine_cores;
    CPU_ZERO(&engine_cores);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < kEngineCores; ++c) {
      if (!CPU_ISSET(c, &allowed)) continue;
      CPU_SET(c, &engine_cores);
      CPU_CLR(c, &g_phone_cores);
      ++taken;
    }
    if (CPU_COUNT(&g_phone_cores) > 0) {
      sched_setaffinity(0, sizeof engine_cores, &engine_cores);
    } else {
      g_phone_cores = allowed; // too few cores to part: everything shares them
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
