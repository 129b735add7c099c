#pragma once

// The desktop engine on the plug-in's pipes in the stand-in audio server, and the phones' audio,
// for the benchmarks that run phone clients against it.

#include "core/client/kp_client.h"
#include "core/client/tests/test_desktop.h"
#include "core/engine/kp_engine.h"
#include "platform/audio/testing.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kp::test {

// An engine taking `phones` phones without asking; null, with `error` set, when it did not
// start or never listened.
inline kp_engine* start_bench_engine(uint32_t phones, const char* name, std::string& error) {
  // One stand-in audio server with the plug-in for every run of the process.
  [[maybe_unused]] static auto* server = new hal::testing::AudioServerWithDriver();
  kp_engine* engine = kp_engine_create();
  const auto key = test_key();
  kp_engine_config cfg{};
  cfg.speaker_uid = "nl.vardmoor.orvane.speaker";
  cfg.mic_uid = "nl.vardmoor.orvane.microphone";
  cfg.name = name;
  cfg.pairing_key = key.data();
  cfg.pairing_key_len = key.size();
  cfg.max_phones = phones;
  cfg.automix = 1;
  cfg.auto_approve = 1;
  char err[256] = {};
  if (kp_engine_start(engine, &cfg, err, sizeof err) != 0 ||
      !eventually([&] { return kp_engine_port(engine) != 0; })) {
    error = err[0] ? err : "engine did not listen";
    kp_engine_destroy(engine);
    return nullptr;
  }
  return engine;
}

// Every phone's capture and playback in 10 ms blocks at the real pace, on one thread, for as
// long as this object lives.
class PhoneAudio {
public:
  explicit PhoneAudio(const std::vector<kp_client*>& clients)
      : thread_([this, clients] {
          ToneSource tone(0.3f);
          float in[480], out[480];
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            tone.fill(in, 480);
            for (auto* c : clients) {
              kp_client_push_mic(c, in, 480);
              kp_client_pull_speaker(c, out, 480);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~PhoneAudio() {
    stop_ = true;
    thread_.join();
  }
  PhoneAudio(const PhoneAudio&) = delete;
  PhoneAudio& operator=(const PhoneAudio&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace kp::test
