// The desktop's voice on the phone for a minute from the join on, in real time: run alone.

#include "core/client/tests/client_engine_fixture.h"
#include "core/engine/tests/engine_e2e_support.h"
#include "core/engine/tests/load_and_gaps.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace kp::client_test;

// The phone's receive stream starts at the delay it keeps, instead of stretching the first
// seconds of every call to reach it.
TEST_F(ClientEngine, ThePhonesPlayoutStartsAtItsSteadyDelay) {
  MeetingApp app(server_);
  start(/*auto_approve=*/true);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  PhoneAudio phone(c.get());
  std::vector<kp::e2e::StreamReading> r;
  std::chrono::steady_clock::time_point first{};
  uint64_t dry_at_1s = UINT64_MAX; // the playback's underruns once the stream plays
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < give_up && (r.empty() || r.back().t < 60.0)) {
    std::this_thread::sleep_for(20ms);
    kp_client_stats_info s;
    kp_client_stats(c.get(), &s);
    if (s.packets_received == 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (r.empty()) first = now;
    r.push_back({std::chrono::duration<double>(now - first).count(), s.drift_ppm, s.buffered_ms,
                 s.target_ms});
    if (dry_at_1s == UINT64_MAX && r.back().t >= 1.0) dry_at_1s = s.speaker_underruns;
  }
  kp_client_stats_info s;
  kp_client_stats(c.get(), &s);
  std::printf("phone: worker steps at most %.1f ms apart, %llu speaker underruns, %llu frames "
              "lost\n",
              s.step_gap_ms, static_cast<unsigned long long>(s.speaker_underruns),
              static_cast<unsigned long long>(s.frames_lost));
  // The playout ring covers a worker up to 40 ms late; later, the playback runs dry and the
  // stream holds the lost time as extra delay, which moves the steady ratio.
  std::string disturbed;
  if (s.step_gap_ms > 40.0)
    disturbed = "worker steps " + std::to_string(s.step_gap_ms) + " ms apart";
  else if (dry_at_1s != UINT64_MAX && s.speaker_underruns > dry_at_1s)
    disturbed = "the playback ran dry " + std::to_string(s.speaker_underruns - dry_at_1s) +
                " times while playing, worker steps " + std::to_string(s.step_gap_ms) +
                " ms apart";
  kp::e2e::expect_starts_at_steady_delay(r, "phone", disturbed);
}

// The meeting's far end on the phone's speaker while other threads keep the phone's worker's
// processor busy: a worker that comes late leaves the playback short, which is concealed, never
// played as a run of exact zeros.
TEST_F(ClientEngine, ThePhonesPlaybackIsNeverCutWhileOtherThreadsKeepTheMachineBusy) {
  MeetingApp app(server_);
  start(/*auto_approve=*/true);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  PhoneAudio phone(c.get());
  {
    kp::BusyThreads busy(2, kp::thread_named("kp-client"));
    ASSERT_TRUE(busy.pinned()) << "the phone's worker was not found";
    std::this_thread::sleep_for(30s);
  }
  phone.stop();
  kp_client_stats_info s;
  kp_client_stats(c.get(), &s);
  size_t runs = 0;
  const size_t longest = kp::longest_zero_run(phone.played(), &runs);
  std::printf("phone: %llu speaker underruns, worker steps at most %.1f ms apart; zero runs %zu, "
              "longest %zu samples\n",
              static_cast<unsigned long long>(s.speaker_underruns), s.step_gap_ms, runs, longest);
  ASSERT_GT(phone.played().size(), 48000u * 20);
  EXPECT_EQ(runs, 0u) << "longest run of exact zeros: " << longest << " samples";
}

} // namespace
