#include "core/dsp/receive_stream.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kp {
namespace {

constexpr uint64_t kTickNs = 10'000'000;

struct Packet {
  uint64_t arrival_ns;
  uint32_t seq;
  uint32_t ts;
  std::vector<uint8_t> bytes;
};

// Real Opus packets of a 300 Hz tone, one per 10 ms frame of the sender.
class Sender {
public:
  Sender() { EXPECT_TRUE(enc_.create(VoiceEncoder::Config{})); }
  std::vector<uint8_t> next() {
    float pcm[480];
    for (int i = 0; i < 480; ++i, ++n_) pcm[i] = 0.3f * std::sin(2 * M_PI * 300 * n_ / 48000.0);
    uint8_t out[kMaxAudioPayload];
    const int32_t len = enc_.encode(pcm, 480, out, sizeof out);
    EXPECT_GT(len, 0);
    return std::vector<uint8_t>(out, out + std::max(len, 0));
  }

private:
  VoiceEncoder enc_;
  uint64_t n_ = 0;
};

// A scripted link: sender clock off by `drift_ppm`, seeded loss and uniform
// extra delay, optional stall that holds every packet sent in a window.
struct LinkScript {
  double drift_ppm = 0;
  double loss = 0;
  double jitter_min_ms = 0, jitter_max_ms = 0;
  double stall_from_s = -1, stall_ms = 0;
  // From step_from_s on, every packet leaves step_ms later: a sender that changed its pace.
  double step_from_s = -1, step_ms = 0;
  uint32_t first_seq = 0;
  uint32_t seed = 1;
  std::vector<uint32_t> drop; // sequence numbers (from 0) always dropped

  std::vector<Packet> make(uint32_t count, uint32_t* dropped) const {
    Sender sender;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Packet> out;
    *dropped = 0;
    for (uint32_t k = 0; k < count; ++k) {
      auto bytes = sender.next();
      const double send_s = k * 0.01 / (1.0 + drift_ppm * 1e-6);
      const bool lost = u(rng) < loss || std::count(drop.begin(), drop.end(), k);
      double delay_ms = 5 + jitter_min_ms + u(rng) * (jitter_max_ms - jitter_min_ms);
      if (stall_from_s >= 0 && send_s >= stall_from_s && send_s < stall_from_s + stall_ms / 1000)
        delay_ms += (stall_from_s + stall_ms / 1000 - send_s) * 1000;
      if (step_from_s >= 0 && send_s >= step_from_s) delay_ms += step_ms;
      if (lost) {
        ++*dropped;
        continue;
      }
      out.push_back({static_cast<uint64_t>((send_s + delay_ms / 1000) * 1e9), first_seq + k,
                     k * 480u, std::move(bytes)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Packet& a, const Packet& b) { return a.arrival_ns < b.arrival_ns; });
    return out;
  }
};

ReceiveStream::Config stream_config() { return ReceiveStream::Config{}; }

// Delivers packets as their arrival time passes and pulls every 10 ms,
// reading at most one frame per tick like the engine.
struct Receiver {
  ReceiveStream rs;
  std::vector<float> heard;
  std::vector<uint64_t> pulled;
  std::vector<uint64_t> ring_after_pull;
  size_t next = 0;
  uint64_t t = 0;

  Receiver() { EXPECT_TRUE(rs.init(stream_config())); }

  void run(const std::vector<Packet>& packets, uint64_t ticks, uint32_t flags = 0) {
    for (uint64_t i = 0; i < ticks; ++i, t += kTickNs) {
      while (next < packets.size() && packets[next].arrival_ns <= t) {
        const Packet& p = packets[next++];
        rs.push_packet(p.seq, p.ts, flags, p.bytes.data(), p.bytes.size(), p.arrival_ns);
      }
      pulled.push_back(rs.pull());
      ring_after_pull.push_back(rs.output.available());
      float frame[480];
      const uint64_t got = rs.output.read(frame, 480);
      heard.insert(heard.end(), frame, frame + got);
    }
  }
};

TEST(ReceiveStream, SteadyArrivalsStartOnceTheDriftTargetIsBufferedAndTopUp) {
  LinkScript link;
  uint32_t dropped;
  const auto packets = link.make(300, &dropped);
  Receiver a, b;
  a.run(packets, 300);
  b.run(packets, 300, 0xFFFFFFFFu); // flags make no difference
  EXPECT_EQ(a.heard, b.heard);

  // Packet k arrives at k × 10 ms + 5 ms; the pull at tick 7 is the first after 7 packets:
  // the jitter target's 40 ms and the base target's 30 ms.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(a.pulled[i], 0u) << i;
  EXPECT_GT(a.pulled[7], 1900u);
  for (size_t i = 10; i < a.ring_after_pull.size(); ++i) {
    ASSERT_GE(a.ring_after_pull[i], 1900u) << i;
    ASSERT_LE(a.ring_after_pull[i], 1920u) << i;
  }
  const auto s = a.rs.stats();
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.decode_errors, 0u);
  EXPECT_EQ(s.trims, 0u);
  EXPECT_EQ(s.packets, a.next);
  EXPECT_EQ(s.samples_received, a.next * 480);
  EXPECT_NEAR(s.effective_ratio, 1.0, 0.01);
  // Once started, every tick gets its frame.
  EXPECT_GE(a.heard.size(), (300u - 8) * 480);
}

// An owner that moves the decoded audio on into a buffer of its own and keeps the reserve there
// (a frame a tick in, a frame a tick out) has that buffer counted: the stream tops its ring up
// only to what the owner takes, and the whole stream, the owner's buffer included, holds the
// drift target, as the ring alone does for an owner reading from it.
TEST(ReceiveStream, AnOwnersBufferCountsInTheDelay) {
  LinkScript link;
  uint32_t dropped;
  const auto packets = link.make(1000, &dropped);
  ReceiveStream rs;
  ASSERT_TRUE(rs.init(stream_config()));
  constexpr uint64_t kReserve = 1440;
  uint64_t held = 0;
  bool playing = false;
  size_t next = 0;
  double sum = 0.0;
  for (uint64_t tick = 0; tick < 1000; ++tick) {
    for (; next < packets.size() && packets[next].arrival_ns <= tick * kTickNs; ++next) {
      const Packet& p = packets[next];
      rs.push_packet(p.seq, p.ts, 0, p.bytes.data(), p.bytes.size(), p.arrival_ns);
    }
    const uint64_t want = held < kReserve ? kReserve + 480 - held : 480;
    rs.pull(held, want);
    const auto s = rs.stats();
    if (tick >= 500) {
      sum += s.total_buffered_ms - (s.target_ms + 30.0);
      ASSERT_EQ(rs.output.available(), 480u) << tick;
    }
    const uint64_t take = std::min(want, rs.output.available());
    rs.output.skip(take);
    held += take;
    playing = playing || held >= kReserve;
    if (playing) held -= std::min<uint64_t>(held, 480);
  }
  EXPECT_NEAR(sum / 500, 0.0, 2.0) << "ms off the drift target, on average";
  EXPECT_EQ(rs.stats().lost, 0u);
}

// An owner whose buffer a device drains sample by sample, and whose pulls come a few ms later in
// the packets' period from one moment on (its pace restarted after a late pull). At either
// point the stream and the owner hold the same audio for the same time; only the count at the
// pull differs. That is no drift of the sender's clock: neither the ratio nor the drift the
// controller learns follows it.
TEST(ReceiveStream, PullsLaterInThePeriodAreNoDrift) {
  struct Case {
    const char* name;
    uint64_t later_ms;
    double jitter_max_ms;
  };
  for (const Case& c : {Case{"a frame's third", 3, 0.0}, Case{"most of a frame", 8, 0.0},
                        Case{"most of a frame, jittery", 8, 4.0}}) {
    SCOPED_TRACE(c.name);
    LinkScript link;
    link.jitter_max_ms = c.jitter_max_ms;
    uint32_t dropped;
    const auto packets = link.make(1500, &dropped);
    ReceiveStream rs;
    ASSERT_TRUE(rs.init(stream_config()));
    constexpr uint64_t kReserve = 1440, kMs = 1'000'000;
    uint64_t held = 0, phase_ms = 1;
    bool playing = false;
    size_t next = 0;
    double worst_ppm = 0.0, worst_estimate_ppm = 0.0;
    for (uint64_t ms = 0; ms < 15'000; ++ms) {
      const uint64_t now = ms * kMs;
      for (; next < packets.size() && packets[next].arrival_ns <= now; ++next) {
        const Packet& p = packets[next];
        rs.push_packet(p.seq, p.ts, 0, p.bytes.data(), p.bytes.size(), p.arrival_ns);
      }
      if (playing) held -= std::min<uint64_t>(held, 48);
      if (ms == 8'000) phase_ms += c.later_ms;
      if (ms % 10 != phase_ms % 10) continue;
      const uint64_t want = held < kReserve ? kReserve + 480 - held : 480;
      rs.pull(held, want, now);
      const uint64_t take = std::min(want, rs.output.available());
      rs.output.skip(take);
      held += take;
      playing = playing || held >= kReserve;
      if (ms < 5'000) continue; // the start, and the drift learnt from the link's own jitter
      worst_ppm = std::max(worst_ppm, std::fabs(rs.ratio() - 1.0) * 1e6);
      worst_estimate_ppm = std::max(worst_estimate_ppm, std::fabs(rs.stats().drift_estimate_ppm));
    }
    EXPECT_LE(worst_ppm, 60.0);
    EXPECT_LE(worst_estimate_ppm, 10.0);
    EXPECT_EQ(rs.stats().underruns, 7u) << "ran dry after its start";
  }
}

// An owner that pulls part of a frame after each packet arrives and plays a frame just after
// (a phone's worker and playback). Given the pull's time, a start holds as at the packets' due
// time: each packet waits that part of a frame less than when counted at the pull, and the
// playback still never runs dry.
TEST(ReceiveStream, AStartGivenThePullsTimeHoldsAsAtTheArrivals) {
  for (uint64_t after_ms : {2, 5, 8}) {
    SCOPED_TRACE(::testing::Message() << "pulled " << after_ms << " ms after the arrivals");
    double held_ms[2] = {};
    for (int timed = 0; timed < 2; ++timed) {
      uint32_t dropped;
      const auto packets = LinkScript{}.make(500, &dropped); // arriving 5 ms into each period
      ReceiveStream rs;
      ASSERT_TRUE(rs.init(stream_config()));
      size_t next = 0;
      uint64_t dry_reads = 0;
      bool playing = false;
      for (uint64_t ms = 0; ms < 5'000; ++ms) {
        const uint64_t now = ms * 1'000'000;
        for (; next < packets.size() && packets[next].arrival_ns <= now; ++next) {
          const Packet& p = packets[next];
          rs.push_packet(p.seq, p.ts, 0, p.bytes.data(), p.bytes.size(), p.arrival_ns);
        }
        if (ms % 10 != (5 + after_ms) % 10) continue;
        timed ? rs.pull_at(now) : rs.pull();
        const uint64_t got = std::min<uint64_t>(480, rs.output.available());
        rs.output.skip(got);
        playing = playing || got > 0;
        dry_reads += playing && got < 480;
      }
      held_ms[timed] = rs.stats().total_buffered_ms;
      EXPECT_EQ(dry_reads, 0u) << (timed ? "timed" : "counted at the pull");
    }
    EXPECT_NEAR(held_ms[0] - held_ms[1], static_cast<double>(after_ms), 0.5)
        << "held " << held_ms[0] << " ms counted at the pull, " << held_ms[1] << " ms timed";
  }
}

TEST(ReceiveStream, BeforeAnyPacket) {
  ReceiveStream rs;
  ASSERT_TRUE(rs.init(stream_config()));
  auto s = rs.stats();
  EXPECT_EQ(s.effective_ratio, 1.0);
  EXPECT_EQ(s.samples_out, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rs.pull(), 0u);
  s = rs.stats();
  EXPECT_EQ(s.underruns, 3u);
  EXPECT_EQ(s.drift_ppm, 0.0);
  EXPECT_EQ(rs.latency(), -1.0);
}

TEST(ReceiveStream, LossAndBadPacketEachConcealOneFrame) {
  LinkScript link;
  // Late in the run: by then the drift loop has built up the base target in
  // the jitter buffer, so a gap finds later packets stored.
  link.drop = {2500};
  uint32_t dropped;
  auto packets = link.make(2701, &dropped);
  for (Packet& p : packets) {
    if (p.seq == 2600) p.bytes = {0x03, 0x00}; // code-3 packet with no frames: undecodable
  }
  Receiver r;
  r.run(packets, 2400);
  const uint64_t before = r.heard.size();
  const uint64_t underruns = r.rs.stats().underruns;
  r.run(packets, 300);
  const auto s = r.rs.stats();
  EXPECT_EQ(s.lost, 1u);
  EXPECT_EQ(s.decode_errors, 1u);
  EXPECT_EQ(s.jitter_buffer.lost, 1u);
  EXPECT_EQ(s.underruns, underruns);
  EXPECT_EQ(r.heard.size() - before, 300u * 480); // no gap in the output
}

TEST(ReceiveStream, TrimsAfterAStall) {
  LinkScript link;
  link.stall_from_s = 2.0;
  link.stall_ms = 600; // everything sent in 600 ms arrives at once
  uint32_t dropped;
  const auto packets = link.make(600, &dropped);
  Receiver r;
  r.run(packets, 600);
  const auto s = r.rs.stats();
  EXPECT_GE(s.trims, 1u);
  EXPECT_GT(s.samples_trimmed, 0u);
  // Back near the jitter target + 30 ms + one frame, not 600 ms behind.
  EXPECT_LT(s.total_buffered_ms, s.target_ms + 30 + 10 + 30);
  EXPECT_GE(r.rs.ratio(), 0.998);
  EXPECT_LE(r.rs.ratio(), 1.002);
}

TEST(ReceiveStream, TrimLeavesTheGoalAndRestartsTheDrift) {
  ReceiveStream rs;
  ASSERT_TRUE(rs.init(stream_config()));
  Sender sender;
  auto push = [&](uint32_t k) {
    auto bytes = sender.next();
    rs.push_packet(k, k * 480, 0, bytes.data(), bytes.size(), 1'000'000'000 + k * 1000);
  };
  for (uint32_t k = 0; k < 7; ++k) push(k);
  rs.pull(); // starts at the target
  ASSERT_EQ(rs.stats().trims, 0u);
  // Then 30 packets arrive together: far more than the target. Nobody reads meanwhile, so the
  // estimate climbs until it lies 130 ms beyond the target.
  for (uint32_t k = 7; k < 37; ++k) push(k);
  for (int i = 0; i < 200 && rs.stats().trims == 0; ++i) rs.pull();
  const auto s = rs.stats();
  EXPECT_EQ(s.trims, 1u);
  // jitter buffer + ring at the target + 30 ms + one frame (within a frame).
  EXPECT_NEAR(s.total_buffered_ms, s.target_ms + 40, 10.5);
  EXPECT_LE(std::fabs(rs.ratio() - 1.0), 5e-6 + 1e-12); // one slew step from 1.0
}

// The stream starts at the latency its drift controller holds: the ratio stays near 1.0 from
// the first output on instead of stretching speech for seconds, and the jitter buffer keeps
// packets in hand from the start, so that a packet lost in the first second is one concealed
// frame rather than a re-buffer. Packets that come in pairs make the latency counted at each
// pull swing by a packet; a start sees one side of that swing, half a packet (1000 ppm of the
// controller's response) off its middle, and the stream then holds that middle rather than
// stretching speech to move it.
TEST(ReceiveStream, StartsAtItsTargetWithoutStretching) {
  struct Case {
    double jitter_ms;
    bool pairs; // every other packet held back to leave with the next, as senders often do
  };
  for (const Case& c : {Case{0.0, false}, Case{4.0, false}, Case{0.0, true}}) {
    SCOPED_TRACE(testing::Message() << c.jitter_ms << " ms jitter" << (c.pairs ? ", pairs" : ""));
    LinkScript link;
    link.jitter_max_ms = c.jitter_ms;
    link.drop = {30};
    uint32_t dropped;
    auto packets = link.make(100 * 60, &dropped);
    if (c.pairs) {
      for (Packet& p : packets)
        if (p.seq % 2 == 0) p.arrival_ns += kTickNs;
      std::stable_sort(packets.begin(), packets.end(), [](const Packet& a, const Packet& b) {
        return a.arrival_ns < b.arrival_ns;
      });
    }
    Receiver r;
    double worst_ppm = 0.0, latency_3s = 0.0, latency_60s = 0.0;
    uint64_t underruns_at_start = 0;
    for (int i = 0; i < 100 * 60; ++i) {
      r.run(packets, 1);
      if (r.heard.empty()) {
        underruns_at_start = r.rs.stats().underruns;
        continue;
      }
      worst_ppm = std::max(worst_ppm, std::fabs(r.rs.ratio() - 1.0) * 1e6);
      if (i == 300) latency_3s = r.rs.latency();
      if (i == 100 * 60 - 1) latency_60s = r.rs.latency();
    }
    const auto s = r.rs.stats();
    const double target = s.target_ms * 48 + 1440;
    // Pairs: the controller holds where the start put the latency, which lies a swing's middle
    // below the target; elsewhere the start lands on the target itself.
    const double held = target + (c.pairs ? r.rs.start_offset() : 0.0);
    EXPECT_LE(worst_ppm, 100.0);
    EXPECT_LE(std::fabs(r.rs.start_offset()), c.pairs ? 480.0 : 240.0);
    EXPECT_NEAR(latency_3s, held, 240); // within 5 ms
    EXPECT_NEAR(latency_60s, held, 240);
    EXPECT_EQ(s.trims, 0u);
    EXPECT_EQ(s.lost, 1u);
    EXPECT_EQ(s.underruns, underruns_at_start);
  }
}

TEST(ReceiveStream, FollowsADriftingSender) {
  for (double ppm : {1000.0, -1000.0}) {
    LinkScript link;
    link.drift_ppm = ppm;
    uint32_t dropped;
    const auto packets = link.make(100 * 160, &dropped);
    Receiver r;
    double lo = 1.0, hi = 1.0, ratio_sum = 0, latency_sum = 0, target_sum = 0;
    const int settle = 100 * 90, measure = 100 * 60; // average the last minute
    for (int i = 0; i < settle + measure; ++i) {
      r.run(packets, 1);
      lo = std::min(lo, r.rs.ratio());
      hi = std::max(hi, r.rs.ratio());
      if (i >= settle) {
        ratio_sum += r.rs.ratio();
        latency_sum += r.rs.latency();
        target_sum += r.rs.stats().target_ms * 48 + 1440;
      }
    }
    EXPECT_GE(lo, 0.998);
    EXPECT_LE(hi, 1.002);
    EXPECT_NEAR(ratio_sum / measure, 1.0 + ppm * 1e-6, 50e-6) << ppm;
    EXPECT_NEAR(latency_sum / measure, target_sum / measure, 240) << ppm; // within 5 ms
    EXPECT_EQ(r.rs.stats().trims, 0u) << ppm;
  }
}

// Pulls given their time learn the sender's skew from the lower edge of its arrivals within a
// minute, however the link jitters; a sender whose packets all leave later from some moment on
// (it changed its pace) moves that edge at once, which is no skew.
TEST(ReceiveStream, TimedPullsLearnTheSkewFromTheArrivalsEdge) {
  struct Case {
    double skew_ppm, jitter_ms, step_ms;
  };
  for (const Case& c : {Case{200, 30, 0}, Case{-500, 10, 0}, Case{200, 30, 8}, Case{-50, 0, -6}}) {
    SCOPED_TRACE(::testing::Message() << c.skew_ppm << " ppm, jitter " << c.jitter_ms
                                      << " ms, a step of " << c.step_ms << " ms at 20 s");
    LinkScript link;
    link.drift_ppm = c.skew_ppm;
    link.jitter_max_ms = c.jitter_ms;
    link.step_from_s = 20;
    link.step_ms = c.step_ms;
    uint32_t dropped;
    const auto packets = link.make(100 * 90, &dropped);
    ReceiveStream rs;
    ASSERT_TRUE(rs.init(stream_config()));
    size_t next = 0;
    double worst_ppm = 0.0;
    for (uint64_t tick = 0; tick < 100 * 90; ++tick) {
      const uint64_t now = tick * kTickNs;
      for (; next < packets.size() && packets[next].arrival_ns <= now; ++next) {
        const Packet& p = packets[next];
        rs.push_packet(p.seq, p.ts, 0, p.bytes.data(), p.bytes.size(), p.arrival_ns);
      }
      rs.pull_at(now);
      rs.output.skip(std::min<uint64_t>(480, rs.output.available()));
      if (tick >= 100 * 60)
        worst_ppm = std::max(worst_ppm, std::fabs(rs.stats().drift_estimate_ppm - c.skew_ppm));
    }
    EXPECT_LE(worst_ppm, 10.0);
  }
}

TEST(ReceiveStream, LossyJitteryDriftingLink) {
  LinkScript link;
  link.drift_ppm = 500;
  link.loss = 0.05;
  link.jitter_min_ms = 0;
  link.jitter_max_ms = 15;
  link.seed = 7;
  uint32_t dropped;
  const uint32_t n = 6000; // one minute
  const auto packets = link.make(n, &dropped);
  Receiver r;
  r.run(packets, n + 30);
  const auto s = r.rs.stats();
  ASSERT_GT(dropped, 200u);
  // Each missing frame is concealed once: dropped ones, and ones that came too late.
  EXPECT_LE(s.lost, dropped + s.jitter_buffer.late);
  EXPECT_GE(s.lost + 3, dropped);
  EXPECT_EQ(s.decode_errors, 0u);
  EXPECT_GE(s.target_ms, 40.0);
  EXPECT_LT(s.total_buffered_ms, s.target_ms + 60);
  EXPECT_GE(r.rs.ratio(), 0.998);
  EXPECT_LE(r.rs.ratio(), 1.002);
  // The owner got a frame on nearly every tick once playing.
  EXPECT_GT(r.heard.size(), (n - 100) * 480.0 * 0.98);
}

TEST(ReceiveStream, WrapOfTheSequenceIsSeamless) {
  LinkScript link;
  link.first_seq = 4294967295u - 100;
  uint32_t dropped;
  const auto packets = link.make(300, &dropped);
  Receiver r;
  r.run(packets, 300);
  const auto s = r.rs.stats();
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.jitter_buffer.resyncs, 0u);
  EXPECT_GE(r.heard.size(), (300u - 8) * 480);
}

TEST(ReceiveStream, FailedInitLeavesAnInertStream) {
  ReceiveStream rs;
  auto c = stream_config();
  c.codec.sample_rate = 44100;
  EXPECT_FALSE(rs.init(c));
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_FALSE(rs.push_packet(0, 0, 0, b, 4, 0));
  EXPECT_EQ(rs.pull(), 0u);
  rs.reset();
  const auto s = rs.stats();
  EXPECT_EQ(s.packets, 0u);
  EXPECT_EQ(s.effective_ratio, 1.0);

  auto z = stream_config();
  z.jitter_slots = 0;
  EXPECT_FALSE(rs.init(z));
  EXPECT_FALSE(rs.push_packet(0, 0, 0, b, 4, 0));
  EXPECT_EQ(rs.pull(), 0u);
}

TEST(ReceiveStream, ResetStartsOverButKeepsCounters) {
  LinkScript link;
  uint32_t dropped;
  const auto packets = link.make(50, &dropped);
  Receiver r;
  r.run(packets, 50);
  const uint64_t out = r.rs.stats().samples_out;
  r.rs.reset();
  const auto s = r.rs.stats();
  EXPECT_EQ(s.samples_out, out);
  EXPECT_EQ(s.jitter_buffer.received, 0u);
  EXPECT_EQ(r.rs.output.available(), 0u);
  EXPECT_EQ(r.rs.ratio(), 1.0);
  EXPECT_EQ(r.rs.latency(), -1.0);
}

} // namespace
} // namespace kp
