// The C interface without a desktop: defaults, null handles, argument checks,
// the error buffer rules and the lock-free audio paths.

#include "core/client/client_handle.h"
#include "core/link/now.h"
#include "core/link/step_pace.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

extern "C" int kp_client_c_header_check(void);

namespace kp {
struct PhoneClientTestAccess {
  static StepPace worker_pace(PhoneClient& c, uint64_t start_ns) { return c.worker_pace(start_ns); }
  static uint64_t next_step(PhoneClient& c, StepPace& pace, uint64_t now) {
    return c.next_step(pace, now);
  }
};
} // namespace kp

namespace {

constexpr const char* kKeyText = "a pairing key of at least 16 bytes is required";

struct ClientDeleter {
  void operator()(kp_client* c) const { kp_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<kp_client, ClientDeleter>;

ClientPtr make_client() { return ClientPtr(kp_client_create(0, 0, 0)); }

TEST(ClientApi, DefaultsAndRandomDeviceIds) {
  auto a = make_client();
  auto b = make_client();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(kp_client_frame_samples(a.get()), 480u);
  EXPECT_EQ(kp_client_state(a.get()), KP_CLIENT_IDLE);
  EXPECT_STREQ(kp_client_last_error(a.get()), "");

  const kp::PhoneClient& pa = *a->impl;
  EXPECT_EQ(pa.codec().sample_rate, 48000);
  EXPECT_EQ(pa.codec().frame_length, 100);
  EXPECT_EQ(pa.codec().bitrate, 24000);
  EXPECT_NE(pa.device_id(), b->impl->device_id());
  EXPECT_NE(pa.device_id(), kp::DeviceId{});
}

TEST(ClientApi, CodecSettingsFromTheCreator) {
  struct Case {
    uint32_t rate, tenths, bitrate;
    size_t frame; // 0: no client
  };
  const Case cases[] = {
      {16000, 100, 0, 160},   {48000, 200, 0, 960},
      {0, 25, 32000, 120},    {44100, 0, 0, 0}, // Opus refuses the rate
      {0, 30, 0, 0},                            // 3 ms is no Opus frame
      {0xFFFFFFFFu, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ClientPtr client(kp_client_create(c.rate, c.tenths, c.bitrate));
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.tenths));
    if (c.frame == 0) {
      EXPECT_EQ(client, nullptr);
    } else {
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(kp_client_frame_samples(client.get()), c.frame);
    }
  }
}

TEST(ClientApi, NullHandlesAreHarmless) {
  EXPECT_EQ(kp_client_c_header_check(), static_cast<int>(sizeof(kp_client_stats_info)));
  char err[8];
  std::memset(err, 'x', sizeof err);
  const uint8_t key[32] = {};
  EXPECT_EQ(kp_client_connect(nullptr, "desk", key, 32, nullptr, err, sizeof err), -1);
  EXPECT_EQ(std::string(err, 8), std::string("a pairi\0", 8));

  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(kp_client_connect_address(nullptr, "127.0.0.1", 1, key, 32, "n", err, 0), -1);
  EXPECT_EQ(err[0], 'x'); // size 0: untouched

  kp_client_destroy(nullptr);
  kp_client_disconnect(nullptr);
  EXPECT_EQ(kp_client_state(nullptr), 0);
  EXPECT_EQ(kp_client_reject_reason(nullptr), 0);
  EXPECT_STREQ(kp_client_last_error(nullptr), "");
  EXPECT_EQ(kp_client_frame_samples(nullptr), 0u);
  float buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(kp_client_push_mic(nullptr, buf, 4), 0u);
  EXPECT_EQ(kp_client_pull_speaker(nullptr, buf, 4), 0u);
  EXPECT_EQ(buf[0], 1.0f); // untouched
  kp_client_set_device_id(nullptr, key);
  kp_client_set_mic_muted(nullptr, true);
  kp_client_set_speaker_muted(nullptr, true);
  EXPECT_FALSE(kp_client_mic_muted(nullptr));
  EXPECT_FALSE(kp_client_speaker_muted(nullptr));
  EXPECT_FALSE(kp_client_recording_notice(nullptr));
  kp_client_set_speaker_gain(nullptr, 2.0f);
  kp_client_set_app_figure(nullptr, 1.0);
  kp_client_set_battery(nullptr, 0.5f, true);
  kp_client_stats_info info;
  std::memset(&info, 0xAB, sizeof info);
  kp_client_stats(nullptr, &info);
  EXPECT_EQ(info.packets_sent, 0xABABABABABABABABull);

  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(kp_browser_start(nullptr, err, sizeof err), -1);
  EXPECT_EQ(err[0], 'x');
  kp_browser_stop(nullptr);
  kp_browser_destroy(nullptr);
  EXPECT_EQ(kp_browser_refresh(nullptr), 0u);
  EXPECT_EQ(kp_browser_name(nullptr, 0, err, sizeof err), 0u);
  EXPECT_EQ(kp_browser_version(nullptr, 0), 0);
}

TEST(ClientApi, ConnectRefusesMissingTargetOrShortKey) {
  auto c = make_client();
  const uint8_t key[32] = {1};
  struct Case {
    const char* target;
    const uint8_t* key;
    size_t key_len;
  };
  const Case cases[] = {
      {"desk", key, 15}, {"desk", nullptr, 32}, {nullptr, key, 32}, {"", key, 32}};
  for (const Case& k : cases) {
    for (bool by_name : {true, false}) {
      char err[64];
      std::memset(err, 'x', sizeof err);
      const int rc =
          by_name ? kp_client_connect(c.get(), k.target, k.key, k.key_len, nullptr, err, sizeof err)
                  : kp_client_connect_address(c.get(), k.target, 7443, k.key, k.key_len, nullptr,
                                              err, sizeof err);
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, kKeyText);
      EXPECT_EQ(err[sizeof err - 1], '\0');
      EXPECT_EQ(err[std::strlen(kKeyText) + 1], '\0'); // the rest is zero-filled
      EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_FAILED);
      EXPECT_STREQ(kp_client_last_error(c.get()), kKeyText);
    }
  }
}

TEST(ClientApi, StatsOfAFreshClientAreZeroButTheJitterTarget) {
  auto c = make_client();
  kp_client_stats_info info;
  std::memset(&info, 0xAB, sizeof info);
  kp_client_stats(c.get(), &info);
  // The jitter buffer starts at its lower target bound; every other figure is 0.
  EXPECT_EQ(info.target_ms, 40.0);
  info.target_ms = 0.0;
  kp_client_stats_info zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

  kp_client_set_app_figure(c.get(), 4.5);
  kp_client_stats(c.get(), &info);
  EXPECT_EQ(info.app_figure, 4.5);
}

TEST(ClientApi, MicrophoneRingOverflowsWhenNobodySends) {
  auto c = make_client();
  // 50 frames of 480 requested: capacity 32768, holding 32767.
  std::vector<float> block(32767, 0.25f);
  block[5] = -0.75f;
  EXPECT_EQ(kp_client_push_mic(c.get(), block.data(), block.size()), 32767u);
  const float more[100] = {};
  EXPECT_EQ(kp_client_push_mic(c.get(), more, 100), 0u);
  EXPECT_EQ(kp_client_push_mic(c.get(), more, 0), 0u);
  kp_client_stats_info info;
  kp_client_stats(c.get(), &info);
  EXPECT_EQ(info.mic_overflows, 1u);
  EXPECT_EQ(info.mic_peak, 0.0f); // the last block's peak, not a decayed one
  EXPECT_EQ(info.mic_rate, 0.0);  // less than a second since the first push
}

TEST(ClientApi, SpeakerPullGainMuteAndUnderrun) {
  auto c = make_client();
  std::vector<float> out(256, 7.0f);
  EXPECT_EQ(kp_client_pull_speaker(c.get(), out.data(), out.size()), 0u);
  for (float v : out) ASSERT_EQ(v, 0.0f);

  kp_client_set_speaker_muted(c.get(), true);
  EXPECT_TRUE(kp_client_speaker_muted(c.get()));
  std::fill(out.begin(), out.end(), 7.0f);
  EXPECT_EQ(kp_client_pull_speaker(c.get(), out.data(), out.size()), out.size());
  for (float v : out) ASSERT_EQ(v, 0.0f);

  kp_client_stats_info info;
  kp_client_stats(c.get(), &info);
  EXPECT_EQ(info.speaker_underruns, 1u); // the muted pull is not a shortfall
  EXPECT_EQ(info.speaker_peak, 0.0f);
}

TEST(ClientApi, NonFiniteSettingsAreRefused) {
  auto c = make_client();
  auto& impl = c->impl;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in, gain;
  };
  for (const Case& k :
       {Case{1.5f, 1.5f}, Case{-1.0f, 0.0f}, Case{nan, 0.0f}, Case{inf, 0.0f}, Case{-inf, 0.0f}}) {
    kp_client_set_speaker_gain(c.get(), k.in);
    EXPECT_EQ(impl->speaker_gain(), k.gain) << k.in;
  }
}

TEST(ClientApi, VersionTextParsesLikeAtoiWithinRange) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"1", 1},           {"", 0},
      {"  2", 2},         {"+3", 3},
      {"-4", -4},         {"12abc", 12},
      {"abc", 0},         {"2147483647", 2147483647},
      {"2147483648", 0},  {"-2147483648", INT32_MIN},
      {"-2147483649", 0}, {"99999999999999999999999", 0},
      {"\t\n7", 7},       {"+-1", 0},
  };
  for (const Case& k : cases) EXPECT_EQ(kp::parse_version_text(k.text), k.value) << k.text;
}

TEST(ClientApi, HandshakeFailureTexts) {
  EXPECT_EQ(kp::handshake_failure_text("desk-one", "timed out waiting for the DTLS handshake"),
            "Couldn't connect to \"desk-one\". Check the pairing code, and that it is still "
            "running.");
  EXPECT_EQ(kp::handshake_failure_text(
                "desk-one", "timed out waiting for the DTLS handshake; no answer from 10.0.0.1:9, "
                            "[fe80::1%eth0]:9"),
            "Couldn't reach \"desk-one\": no answer from 10.0.0.1:9, [fe80::1%eth0]:9. Check that "
            "it is still running, and that both devices are on the same Wi-Fi.");
  EXPECT_EQ(kp::handshake_failure_text("", "timed out waiting for the DTLS handshake"),
            "Couldn't reach the desktop. Check the pairing code, and that both devices are on the "
            "same Wi-Fi.");
  EXPECT_EQ(kp::handshake_failure_text("", "connection failed"), "connection failed");
}

TEST(ClientApi, LastErrorBelongsToTheCallingThread) {
  auto c = make_client();
  const uint8_t key[4] = {};
  kp_client_connect(c.get(), "desk", key, 4, nullptr, nullptr, 0);
  const char* mine = kp_client_last_error(c.get());
  std::string other;
  std::thread([&] { other = kp_client_last_error(nullptr); }).join();
  EXPECT_STREQ(mine, kKeyText); // another thread's call did not touch it
  EXPECT_EQ(other, "");
}

// The worker steps just before the microphone's next push while it pushes (a frame's part at a
// time here, so a step finds no whole frame it could not send), by the time the push was given,
// or read when none was; on its own pace from the last such step once the pushes stop, and
// while whole frames wait.
TEST(ClientPace, TheWorkerStepsJustBeforeTheMicrophonesNextPush) {
  using kp::PhoneClientTestAccess;
  constexpr uint64_t kMs = 1'000'000, kLead = kp::PhoneClient::kMicStepLeadNs;
  kp::testing::ManualClock clock(1000 * kMs);
  auto c = make_client();
  ASSERT_TRUE(c);
  kp::PhoneClient& client = *c->impl;
  kp::StepPace pace = PhoneClientTestAccess::worker_pace(client, 1000 * kMs);
  float half[240] = {};
  // No push yet: the worker's own pace.
  EXPECT_EQ(PhoneClientTestAccess::next_step(client, pace, 1000 * kMs), 1010 * kMs);
  // A push timed by the platform, then one the client timed itself.
  kp_client_push_mic_at(c.get(), half, 240, 1003 * kMs);
  EXPECT_EQ(PhoneClientTestAccess::next_step(client, pace, 1004 * kMs), 1013 * kMs - kLead);
  clock.set(1007 * kMs);
  client.push_mic(half, 120); // 360 samples wait: no whole frame
  EXPECT_EQ(PhoneClientTestAccess::next_step(client, pace, 1008 * kMs), 1017 * kMs - kLead);
  // Past the push's expected time with none come: the one after it.
  EXPECT_EQ(PhoneClientTestAccess::next_step(client, pace, 1017 * kMs), 1027 * kMs - kLead);
  // The pushes stopped: on from the last step by the worker's own pace.
  EXPECT_EQ(PhoneClientTestAccess::next_step(client, pace, 1040 * kMs), 1037 * kMs - kLead);
  // A whole frame waits (no session to send it on): the worker's own pace too.
  clock.set(1050 * kMs);
  client.push_mic(half, 240);
  EXPECT_EQ(PhoneClientTestAccess::next_step(client, pace, 1051 * kMs), 1047 * kMs - kLead);
}

} // namespace
