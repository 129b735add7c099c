// The phone client's costs: the worker's CPU time per 10 ms frame sent over a
// real DTLS link against a bare Opus encode run at the same pace, and how many
// clients one machine runs against one desktop engine without underruns.

#include "core/client/client_handle.h"
#include "core/client/tests/test_desktop.h"
#include "core/dsp/voice_coder.h"
#include "testing/bench_support.h"
#if KP_CLIENT_BENCH_ENGINE
#include "core/client/bench/bench_engine.h"
#endif

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kp::bench::median;
using kp::bench::thread_cpu_ns;

using namespace std::chrono_literals;

void BM_BareOpusEncode(benchmark::State& state) {
  kp::VoiceEncoder enc;
  if (!enc.create(kp::VoiceEncoder::Config{})) {
    state.SkipWithError("no Opus encoder");
    return;
  }
  std::vector<float> frame(480);
  kp::test::ToneSource tone(0.5f);
  uint8_t packet[kp::kMaxAudioPayload];
  for (auto _ : state) {
    tone.fill(frame.data(), frame.size());
    benchmark::DoNotOptimize(enc.encode(frame.data(), 480, packet, sizeof packet));
  }
}
BENCHMARK(BM_BareOpusEncode);

// Manual time: the worker thread's CPU time per frame it encoded and sent (tick, encode, DTLS
// seal and the send itself), one frame per 10 ms step. Its reference runs at the same pace, so
// just as cold: after each frame the client sent, this thread encodes one frame on its own
// encoder and times that alone.
// The figures are medians over the frames, so the odd frame that meets a busy machine's cache
// or a ping does not move them; the ratio is the median of the frames' ratios.
void BM_ClientSendPathPerFrame(benchmark::State& state) {
  kp::test::TestDesktop desk;
  if (!desk.start().empty()) {
    state.SkipWithError("desktop did not start");
    return;
  }
  kp_client* c = kp_client_create(0, 0, 0);
  const auto key = kp::test::test_key();
  if (kp_client_connect_address(c, "127.0.0.1", desk.port(), key.data(), key.size(), nullptr,
                                nullptr, 0) != 0 ||
      !kp::test::eventually([&] { return kp_client_state(c) == KP_CLIENT_STREAMING; })) {
    state.SkipWithError("client did not connect");
    kp_client_destroy(c);
    return;
  }
  std::this_thread::sleep_for(200ms); // past the first ping and status report
  kp::VoiceEncoder bare;
  if (!bare.create(kp::VoiceEncoder::Config{})) {
    kp_client_destroy(c);
    state.SkipWithError("no Opus encoder");
    return;
  }
  kp::test::ToneSource tone(0.5f), bare_tone(0.5f);
  float frame[480], bare_frame[480];
  uint8_t packet[kp::kMaxAudioPayload];
  kp_client_stats_info s;
  std::vector<double> bare_ns, client_ns, ratios;
  for (auto _ : state) {
    kp_client_stats(c, &s);
    const uint64_t sent = s.packets_sent;
    const uint64_t cpu0 = c->impl->worker_cpu_ns();
    tone.fill(frame, 480);
    kp_client_push_mic(c, frame, 480);
    do {
      std::this_thread::sleep_for(100us);
      kp_client_stats(c, &s);
    } while (s.packets_sent == sent);
    const double step = static_cast<double>(c->impl->worker_cpu_ns() - cpu0);
    client_ns.push_back(step);
    state.SetIterationTime(step / 1e9);
    bare_tone.fill(bare_frame, 480);
    const double b0 = thread_cpu_ns();
    benchmark::DoNotOptimize(bare.encode(bare_frame, 480, packet, sizeof packet));
    bare_ns.push_back(thread_cpu_ns() - b0);
    ratios.push_back(step / std::max(bare_ns.back(), 1.0));
  }
  state.counters["client_us"] = median(client_ns) / 1000.0;
  state.counters["paced_bare_encode_us"] = median(bare_ns) / 1000.0;
  state.counters["ratio"] = median(ratios);
  kp_client_destroy(c);
}
BENCHMARK(BM_ClientSendPathPerFrame)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

#if KP_CLIENT_BENCH_ENGINE
// N clients stream to one engine for a few seconds after a warm-up, their
// audio threads pushing and pulling 10 ms blocks at the real pace. Counters:
// speaker underruns of all clients and microphone-pipe underruns of the
// engine during the measured stretch (0 and 0 is what a room must see).
void BM_ClientsAgainstOneEngine(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string error;
  kp_engine* engine = kp::test::start_bench_engine(static_cast<uint32_t>(n), "bench-desk", error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto key = kp::test::test_key();
  std::vector<kp_client*> clients;
  for (int i = 0; i < n; ++i) {
    kp_client* c = kp_client_create(0, 0, 0);
    kp_client_connect_address(c, "127.0.0.1", kp_engine_port(engine), key.data(), key.size(),
                              nullptr, nullptr, 0);
    clients.push_back(c);
  }
  bool all = kp::test::eventually([&] {
    for (auto* c : clients)
      if (kp_client_state(c) != KP_CLIENT_STREAMING) return false;
    return true;
  });
  if (!all) state.SkipWithError("not every client became active");

  auto audio = std::make_unique<kp::test::PhoneAudio>(clients);

  auto totals = [&](uint64_t* phone_underruns, uint64_t* engine_underruns) {
    *phone_underruns = 0;
    for (auto* c : clients) {
      kp_client_stats_info s;
      kp_client_stats(c, &s);
      *phone_underruns += s.speaker_underruns;
    }
    kp_status_info st;
    kp_engine_status(engine, &st);
    *engine_underruns = st.underruns;
  };

  uint64_t phone0 = 0, engine0 = 0, phone1 = 0, engine1 = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(3s); // warm-up: jitter buffers fill
    totals(&phone0, &engine0);
    std::this_thread::sleep_for(5s);
    totals(&phone1, &engine1);
  }
  audio.reset();
  state.counters["phone_underruns"] = static_cast<double>(phone1 - phone0);
  state.counters["engine_underruns"] = static_cast<double>(engine1 - engine0);
  double worst_gap = 0.0;
  for (auto* c : clients) {
    kp_client_stats_info s;
    kp_client_stats(c, &s);
    worst_gap = std::max(worst_gap, s.step_gap_ms);
  }
  state.counters["worst_step_gap_ms"] = worst_gap;
  for (auto* c : clients) kp_client_destroy(c);
  kp_engine_destroy(engine);
}
BENCHMARK(BM_ClientsAgainstOneEngine)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
#endif

} // namespace

BENCHMARK_MAIN();
