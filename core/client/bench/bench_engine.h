#pragma once

// The desktop engine on the plug-in's pipes in the stand-in audio server, for the benchmarks
// that run phone clients against it.

#include "core/client/tests/test_desktop.h"
#include "core/engine/kp_engine.h"
#include "platform/audio/testing.h"

#include <string>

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

} // namespace kp::test
