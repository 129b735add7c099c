// Per-frame cost of the audio path through both sessions, and of the codec.

#include "core/link/client_session.h"
#include "core/link/peer_session.h"
#include "core/link/tests/link_test_support.h"
#include "core/link/tests/session_receiver.h"
#include "core/link/transport.h"

#include <benchmark/benchmark.h>

namespace {

using kp::test::DirectTransport;

// Connects a desktop PeerSession and a phone ClientSession back to back through a pair of
// DirectTransports. Each send_audio therefore runs the phone's send, the desktop's receive and its
// audio callback synchronously on this thread, and the loop times that whole path per frame.
void BM_AudioFramePhoneToDesktop(benchmark::State& state) {
  DirectTransport desk_side, phone_side;
  desk_side.peer = &phone_side;
  phone_side.peer = &desk_side;
  kp::PeerSession desk;
  kp::ClientSession phone;
  kp::SessionCallbacks dcb;
  // Reporting every device as known admits the phone, so start() can reach Active.
  dcb.known_device = [](const uint8_t*, void*) { return true; };
  dcb.audio = [](uint32_t, uint32_t, uint8_t, const uint8_t* p, size_t n, void*) {
    // DoNotOptimize keeps the delivered payload from being optimized away.
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(n);
  };
  kp::SessionConfig dconf;
  dconf.accept = {1, 48000, 100, 32000, 1};
  desk.init(&desk_side, dconf, dcb);
  phone.init(&phone_side, {}, kp::ClientCallbacks{});
  kp::test::receive_into(desk_side, desk);
  kp::test::receive_into(phone_side, phone);
  phone.start();
  // When admission fails the run is marked as an error instead of timing a path that goes nowhere.
  if (phone.state() != kp::SessionState::Active) state.SkipWithError("not admitted");
  const uint8_t opus[120] = {};
  uint32_t ts = 0;
  // The timestamp grows by 480 each frame, so no two frames carry the same one.
  for (auto _ : state) phone.send_audio(opus, sizeof opus, ts += 480, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioFramePhoneToDesktop);

void BM_DecodeHello(benchmark::State& state) {
  kp::HelloPayload h;
  h.name = "Conference room phone";
  uint8_t buf[256];
  // The hello is encoded once outside the loop; n is its encoded length, and only decode_hello is
  // timed.
  const size_t n = kp::encode_hello(h, buf, sizeof buf);
  kp::HelloPayload out;
  for (auto _ : state) benchmark::DoNotOptimize(kp::decode_hello(buf, n, &out));
}
BENCHMARK(BM_DecodeHello);

void BM_StatusRoundTrip(benchmark::State& state) {
  const kp::StatusReport s{0.5f, 0.25f, false, true, 1};
  uint8_t buf[11];
  kp::StatusReport out;
  // Each iteration encodes into the same 11-byte buffer and then decodes it, timing the round
  // trip.
  for (auto _ : state) {
    kp::encode_status_report(s, buf, sizeof buf);
    benchmark::DoNotOptimize(kp::decode_status_report(buf, sizeof buf, &out));
  }
}
BENCHMARK(BM_StatusRoundTrip);

} // namespace

BENCHMARK_MAIN();
