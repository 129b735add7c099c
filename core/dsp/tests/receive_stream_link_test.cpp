// A receive stream fed through the simulated datagram link.
#include "core/dsp/receive_stream.h"
#include "core/link/loopback.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace kp {
namespace {

// Test framing only: sequence and timestamp in front of the Opus payload.
struct Receiver {
  ReceiveStream rs;
  LoopbackLink* link = nullptr;
  static void on_datagram(const uint8_t* data, size_t len, void* ctx) {
    auto* self = static_cast<Receiver*>(ctx);
    if (len < 8) return;
    uint32_t seq, ts;
    std::memcpy(&seq, data, 4);
    std::memcpy(&ts, data + 4, 4);
    self->rs.push_packet(seq, ts, 0, data + 8, len - 8, self->link->now());
  }
};

TEST(ReceiveStreamOverLink, LossJitterAndDrift) {
  LoopbackLink link(42);
  LoopbackLink::Settings s;
  s.loss_probability = 0.05;
  s.delay_ns = 5'000'000;
  s.jitter_ns = 15'000'000;
  link.set_settings(s);

  Receiver rx;
  rx.link = &link;
  ASSERT_TRUE(rx.rs.init(ReceiveStream::Config{}));
  link.endpoint1.set_receive_callback(&Receiver::on_datagram, &rx);

  VoiceEncoder enc;
  ASSERT_TRUE(enc.create(VoiceEncoder::Config{}));
  const double send_period_ns = 10e6 / 1.001; // the phone's clock runs 1000 ppm fast
  const uint32_t frames = 6000;
  uint32_t sent = 0, pulls = 0;
  uint64_t heard = 0;
  double lo = 1.0, hi = 1.0;
  uint64_t t = 0;
  while (pulls < frames) {
    const uint64_t next_send = static_cast<uint64_t>(sent * send_period_ns);
    const uint64_t next_pull = pulls * 10'000'000ull;
    const uint64_t next = std::min(next_send, next_pull);
    link.pump(next - t);
    t = next;
    if (next == next_send) {
      float pcm[480];
      for (int i = 0; i < 480; ++i)
        pcm[i] = 0.3f * std::sin(2 * M_PI * 250 * (sent * 480.0 + i) / 48000);
      uint8_t dgram[8 + kMaxAudioPayload];
      const uint32_t ts = sent * 480;
      std::memcpy(dgram, &sent, 4);
      std::memcpy(dgram + 4, &ts, 4);
      const int32_t n = enc.encode(pcm, 480, dgram + 8, kMaxAudioPayload);
      ASSERT_GT(n, 0);
      link.endpoint0.send(dgram, 8 + n);
      ++sent;
    } else {
      rx.rs.pull();
      float frame[480];
      const uint64_t got = rx.rs.output.read(frame, 480);
      if (pulls >= 10) heard += got;
      lo = std::min(lo, rx.rs.ratio());
      hi = std::max(hi, rx.rs.ratio());
      ++pulls;
    }
  }
  const auto st = rx.rs.stats();
  const auto lc = link.counters();
  EXPECT_GT(lc.lost, 200u);
  // Each frame missing at its turn is concealed once: lost on the link, or too late.
  EXPECT_LE(st.lost, lc.lost + st.jitter_buffer.late);
  EXPECT_GE(st.lost + 5, lc.lost);
  EXPECT_EQ(st.decode_errors, 0u);
  EXPECT_GE(lo, 0.998);
  EXPECT_LE(hi, 1.002);
  EXPECT_GT(st.effective_ratio, 1.0); // consuming faster than real time to follow the sender
  EXPECT_LT(st.total_buffered_ms, st.target_ms + 80);
  EXPECT_GT(heard, (frames - 10) * 480.0 * 0.98);
}

} // namespace
} // namespace kp
