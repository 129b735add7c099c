#pragma once

// The whole desktop engine end to end: the real plug-in's two pipes in the stand-in audio server
// with a meeting application on them, a simulated room output, and three phones (two over the
// simulated link with jitter and loss, one over real DTLS) that speak tones. Everything runs in
// real time, so every wait is generous and tones are found by their energy, never by position.

#include "core/engine/kp_engine.h"
#include "core/engine/kp_engine_internal.h"
#include "core/engine/tests/engine_e2e_support.h"
#include "core/engine/tests/engine_test_support.h"
#include "platform/audio/testing.h"
#include "testing/test_threads.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace kp::e2e {

using namespace std::chrono_literals;

inline constexpr const char* kSpeakerUid = "nl.vardmoor.orvane.speaker";
inline constexpr const char* kMicUid = "nl.vardmoor.orvane.microphone";
inline constexpr double kFarHz = 440.0;

// A phone's tone arrives at about 0.12 (0.25 at user gain 1.0, mixed at half); two Opus passes
// leave a noise floor near 0.005. Present and absent sit well apart from both.
inline constexpr double kPresent = 0.04;
inline constexpr double kAbsent = 0.015;

// Waits with no deadline but the test program's own; true, so a check reads as what it waits
// for.
template <typename Pred>
inline bool wait_for(Pred pred) {
  test::wait_until(pred, 20ms);
  return true;
}

class EngineEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    speaker_ = server_.device(kSpeakerUid);
    mic_ = server_.device(kMicUid);
    ASSERT_NE(speaker_, 0u);
    ASSERT_NE(mic_, 0u);
    hal::SimulatedDevice room;
    room.uid = "test.room.speaker";
    room.name = "Room Speaker";
    room.output_channels = 2;
    room.output_sink = [this](const float* data, UInt32 frames, Float64) {
      for (auto* p : all_) p->hear_room(data, frames, 2);
    };
    room_ = hal::add_simulated_device(room);
    app_ = std::make_unique<MeetingApp>(speaker_, mic_, kFarHz, 0.2f);
    engine_ = kp_engine_create();
  }
  void TearDown() override {
    driver_.reset();
    kp_engine_destroy(engine_);
    app_.reset();
  }

  // Starts the engine and waits until its microphone pipe runs.
  int start(const std::string& capture_dir, char* err) {
    const uint64_t before = kp_engine_core(engine_)->audio_stats().mic_callbacks;
    if (start_once(capture_dir, err) != 0) return -1;
    wait_for([&] { return kp_engine_core(engine_)->audio_stats().mic_callbacks > before; });
    return 0;
  }

  int start_once(const std::string& capture_dir, char* err) {
    kp_engine_config cfg{};
    cfg.speaker_uid = kSpeakerUid;
    cfg.mic_uid = kMicUid;
    cfg.room_uid = "test.room.speaker";
    cfg.name = "e2e-desk";
    cfg.pairing_key = key_.data();
    cfg.pairing_key_len = key_.size();
    cfg.port = 0;
    cfg.max_phones = 4;
    // Every phone speaks all the time here; balancing would rightly push some of them down to
    // its floor, which is not what these checks are about.
    cfg.automix = 0;
    cfg.auto_approve = 1;
    cfg.capture_dir = capture_dir.c_str();
    return kp_engine_start(engine_, &cfg, err, 512);
  }

  // The two simulated phones join through the engine directly, the third through the listener.
  void connect_phones(uint64_t seed) {
    for (auto* p : {&a_, &b_}) {
      auto end = p->connect_simulated(seed++, 10'000'000, 0.05);
      ASSERT_TRUE(kp_engine_core(engine_)->add_peer(end)) << p->name;
    }
    ASSERT_TRUE(wait_for([&] { return kp_engine_port(engine_) != 0; }));
    ASSERT_EQ(c_.connect_dtls(kp_engine_port(engine_), key_), "");
    ASSERT_TRUE(wait_for([&] { return a_.active() && b_.active() && c_.active(); }));
  }

  // Discards what came before, lets `settle` of the microphone pipe's audio pass, then
  // collects at least `span` of every stream. Counted in the samples the pipe and the phones
  // delivered, not on the wall clock: a busy machine only makes it take longer.
  struct Take {
    std::vector<float> mic;
    std::vector<float> heard[3];
  };
  Take take(std::chrono::milliseconds settle, std::chrono::milliseconds span) {
    const auto samples = [](std::chrono::milliseconds d) { return size_t(d.count()) * 48; };
    const auto append = [](std::vector<float>& to, std::vector<float> more) {
      to.insert(to.end(), more.begin(), more.end());
    };
    app_->take_recording();
    for (size_t settled = 0; settled < samples(settle); settled += app_->take_recording().size())
      std::this_thread::sleep_for(10ms);
    for (auto* p : all_) p->take_heard();
    Take t;
    const auto enough = [&] {
      if (t.mic.size() < samples(span)) return false;
      for (const auto& h : t.heard)
        if (h.size() < samples(span)) return false;
      return true;
    };
    while (!enough()) {
      std::this_thread::sleep_for(10ms);
      append(t.mic, app_->take_recording());
      for (size_t i = 0; i < 3; ++i) append(t.heard[i], all_[i]->take_heard());
    }
    return t;
  }

  hal::testing::AudioServerWithDriver server_;
  AudioObjectID speaker_ = 0, mic_ = 0, room_ = 0;
  std::vector<uint8_t> key_ = test::test_key();
  TonePhone a_{"Phone A", 0xA1, 550.0, true};
  TonePhone b_{"Phone B", 0xB2, 700.0, true};
  TonePhone c_{"Phone C", 0xC3, 850.0, false};
  std::vector<TonePhone*> all_{&a_, &b_, &c_};
  std::unique_ptr<MeetingApp> app_;
  std::unique_ptr<PhoneDriver> driver_;
  kp_engine* engine_ = nullptr;
};

} // namespace kp::e2e
