#pragma once

// A started engine on simulated pipes whose clocks never run, with phones on the simulated link,
// all stepped by hand on one manual clock; and a run in simulated time that measures how long a
// phone's voice takes to reach the microphone pipe.

#include "core/dsp/voice_coder.h"
#include "core/engine/tests/engine_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace kp::test {

inline constexpr uint32_t kFrame = 480;

inline std::vector<float> tone_frame(double hz, float amp, double& phase) {
  std::vector<float> f(kFrame);
  for (auto& v : f) {
    v = amp * static_cast<float>(std::sin(phase));
    phase += 2.0 * std::numbers::pi * hz / 48000.0;
  }
  return f;
}

// A started engine on simulated pipes whose clocks never run, with N active phones.
struct SimRoom {
  explicit SimRoom(int phones, size_t tick_helpers = default_tick_helpers())
      : engine(test_parts(ticker, tick_helpers)) {
    auto c = test_config(32);
    c.accept_any = true;
    if (!engine.start(c).empty()) std::abort();
    for (int i = 0; i < phones; ++i) {
      auto p = std::make_unique<SimPhone>(i + 1, device_id(uint8_t(i + 1)));
      EXPECT_TRUE(engine.add_peer(p->desktop_end()));
      p->hello();
      p->pump();
      p->pump();
      list.push_back(std::move(p));
    }
    peers = engine.peers_for_test();
  }
  ~SimRoom() { engine.stop(); }

  testing::ManualClock clock{1'000'000'000};
  SimulatedPipes pipes{hal::ClockKind::Manual};
  std::shared_ptr<ManualTick> ticker = std::make_shared<ManualTick>();
  DesktopEngine engine;
  std::vector<std::unique_ptr<SimPhone>> list;
  std::vector<std::shared_ptr<DesktopEngine::Peer>> peers;
};

// Simulated time only: a phone sends a 10 ms burst every half second over a link with the
// given jitter, the tick runs every 10 ms plus whatever lateness `late_ms` gives it (the tick
// thread starts its next period from a late tick), and the microphone pipe plays 128-frame
// blocks on time. The latency is from a burst's send to its onset in the microphone pipe.
struct LinkRun {
  std::vector<double> latencies; // ms, one per burst after the first 10 s
  uint64_t slot_underruns = 0;   // the mixer slot ran short and was bridged
  uint64_t concealed_frames = 0; // frames the receive stream concealed
  uint64_t late_ticks = 0;       // ticks later than `late_over_ms`
  double floor_ms = 0.0;

  double pct(double q) const {
    if (latencies.empty()) return 0.0;
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
  }
};

template <typename Lateness>
LinkRun run_link(uint64_t jitter_ns, Lateness late_ms, double late_over_ms) {
  LinkRun run;
  SimRoom b(1);
  auto& phone = *b.list[0];
  LoopbackLink::Settings s = phone.link().settings();
  s.jitter_ns = jitter_ns;
  phone.link().set_settings(s);
  VoiceEncoder enc;
  EXPECT_TRUE(enc.create(VoiceEncoder::Config{}));
  double phase = 0.0;
  const auto burst = tone_frame(1000.0, 0.5f, phase);
  const std::vector<float> silence(kFrame, 0.0f);
  std::vector<float> far(128, 0.0f), out(128);
  const uint64_t start = b.clock.now();
  uint64_t frame = 0, audio_samples = 0, last_burst_ns = 0, next_tick_ms = 5;
  bool waiting = false;
  uint8_t packet[kMaxAudioPayload];
  for (uint64_t ms = 0; ms < 60'000; ++ms) {
    const uint64_t now = start + ms * 1'000'000;
    b.clock.set(now);
    if (ms % 10 == 0) {
      const bool is_burst = frame % 50 == 25;
      const int32_t len =
          enc.encode((is_burst ? burst : silence).data(), kFrame, packet, sizeof packet);
      phone.session.send_audio(packet, static_cast<size_t>(len), uint32_t(frame * kFrame), 0);
      if (is_burst) {
        last_burst_ns = now;
        waiting = true;
      }
      ++frame;
    }
    phone.pump(1'000'000);
    if (ms == next_tick_ms) {
      b.ticker->step();
      const uint64_t late = late_ms();
      if (static_cast<double>(late) > late_over_ms) ++run.late_ticks;
      next_tick_ms += 10 + late;
    }
    while ((audio_samples + 128) * 1'000'000'000ull / 48000 <= (ms + 1) * 1'000'000) {
      b.engine.mix_for_test(far.data(), out.data(), 128);
      for (size_t i = 0; i < 128 && waiting; ++i) {
        if (std::fabs(out[i]) > 0.05f) {
          const double at_ns = static_cast<double>(audio_samples + i) * 1e9 / 48000.0;
          if (ms >= 10'000)
            run.latencies.push_back((at_ns - static_cast<double>(last_burst_ns - start)) / 1e6);
          waiting = false;
        }
      }
      audio_samples += 128;
    }
  }
  const PeerSnapshot p = b.engine.snapshot_peers()[0];
  run.slot_underruns = p.ring_underruns;
  run.concealed_frames = p.concealed;
  // What the receive path holds on purpose: the jitter buffer's target, the decoded reserve
  // beyond it, the frame the reserve is topped up by, and one device block of the pipe.
  run.floor_ms =
      p.target_ms + ReceiveStream::Config{}.base_target_ms + kFrame / 48.0 + 128.0 / 48.0;
  return run;
}

} // namespace kp::test
