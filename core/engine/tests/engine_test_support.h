#pragma once

// Shared helpers of the engine tests: a stand-in audio server with simulated pipes, phones on
// the simulated link.

#include "core/engine/desktop_engine.h"
#include "core/link/client_session.h"
#include "core/link/loopback.h"
#include "core/link/now.h"
#include "core/link/tests/session_receiver.h"
#include "platform/audio/hardware.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kp {

// The tick stepped by hand: a start hands it the tick's step, and the test calls step().
class ManualTick final : public TickRunner {
public:
  std::string start(std::function<void()>, std::function<void()> step) override {
    step_ = std::move(step);
    return {};
  }
  void join() override {}
  // One step of the tick thread.
  void step() { step_(); }

private:
  std::function<void()> step_;
};

// No network listener: phones come through add_peer over a simulated link.
class NoListener final : public PhoneListener {
public:
  std::string listen(uint16_t, const DtlsCredentials&, DtlsListener::TransportHandler, void*,
                     const std::string&) override {
    return {};
  }
  void stop() override {}
  uint16_t port() const override { return 0; }
};

// An engine's parts for a test: the tick stepped by `tick` (empty: the engine's own thread),
// the listener only when asked for, and `tick_helpers` beside the tick.
inline DesktopEngine::Dependencies test_parts(std::shared_ptr<ManualTick> tick,
                                              size_t tick_helpers = default_tick_helpers(),
                                              bool listener = false) {
  DesktopEngine::Dependencies d;
  d.tick = std::move(tick);
  if (!listener) d.listener = std::make_unique<NoListener>();
  d.tick_helpers = tick_helpers;
  return d;
}

// The phone with that id in the engine's list, or none.
inline std::shared_ptr<DesktopEngine::Peer> peer_by_id(const DesktopEngine& e, uint32_t id) {
  for (auto& p : e.peers_for_test())
    if (p->id == id) return p;
  return nullptr;
}

} // namespace kp

namespace kp::test {

class TempDir {
public:
  explicit TempDir(const std::string& tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("kp-" + tag + "-XXXXXX")).string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

inline DeviceId device_id(uint8_t fill) {
  DeviceId id;
  id.fill(fill);
  return id;
}

inline std::vector<uint8_t> test_key() { return std::vector<uint8_t>(32, 0x5a); }

// A stand-in audio server without plug-ins, with simulated speaker and microphone pipes and,
// optionally, a room output.
class SimulatedPipes {
public:
  explicit SimulatedPipes(hal::ClockKind clock, bool with_room = false) : root_("hal") {
    hal::ServerConfig sc;
    sc.system_root = root_.path();
    sc.clock = clock;
    sc.default_buffer_frames = 128;
    const std::string err = hal::start_server(sc);
    EXPECT_EQ(err, "");
    hal::SimulatedDevice speaker;
    speaker.uid = "test.speaker";
    speaker.name = "Test Speaker Pipe";
    speaker.input_channels = 2;
    speaker.output_channels = 2;
    speaker_ = hal::add_simulated_device(speaker);
    hal::SimulatedDevice mic;
    mic.uid = "test.mic";
    mic.name = "Test Mic Pipe";
    mic.input_channels = 2;
    mic.output_channels = 2;
    mic_ = hal::add_simulated_device(mic);
    if (with_room) {
      hal::SimulatedDevice room;
      room.uid = "test.room";
      room.name = "Test Room";
      room.output_channels = 2;
      room_ = hal::add_simulated_device(room);
    }
  }
  ~SimulatedPipes() { hal::stop_server(); }

  AudioObjectID speaker() const { return speaker_; }
  AudioObjectID mic() const { return mic_; }
  AudioObjectID room() const { return room_; }

private:
  TempDir root_;
  AudioObjectID speaker_ = 0, mic_ = 0, room_ = 0;
};

inline DesktopEngine::Config test_config(uint64_t max_peers = 4) {
  DesktopEngine::Config c;
  c.speaker_uid = "test.speaker";
  c.mic_uid = "test.mic";
  c.block_frames = 128;
  c.target_fill_ms = 25.0;
  c.pairing_key = test_key();
  c.psk_identity = "orvane";
  c.max_peers = max_peers;
  return c;
}

// A phone on its own simulated link; the test thread pumps it.
class SimPhone {
public:
  SimPhone(uint64_t seed, const DeviceId& id, const std::string& name = "Phone")
      : link_(std::make_shared<LoopbackLink>(seed)) {
    ClientSessionConfig cfg;
    cfg.device_id = id;
    cfg.name = name;
    ClientCallbacks cb;
    cb.audio = [](uint32_t, uint32_t aux, uint8_t, const uint8_t*, size_t, void* ctx) {
      static_cast<SimPhone*>(ctx)->audio_aux.push_back(aux);
    };
    cb.reject = [](uint8_t reason, void* ctx) {
      static_cast<SimPhone*>(ctx)->rejects.push_back(reason);
    };
    cb.accept = [](const AcceptPayload* format, void* ctx) {
      static_cast<SimPhone*>(ctx)->accepted_peer_id = format->peer_id;
    };
    cb.recording_notice = [](bool on, void* ctx) {
      static_cast<SimPhone*>(ctx)->notices.push_back(on);
    };
    cb.clock = [](void*) { return now_ns(); };
    cb.ctx = this;
    session.init(&link_->endpoint1, cfg, cb);
    receive_into(link_->endpoint1, session);
  }

  std::shared_ptr<Transport> desktop_end() {
    return std::shared_ptr<Transport>(link_, &link_->endpoint0);
  }
  void hello() { session.start(); }
  void pump(uint64_t ns = 2'000'000) { link_->pump(ns); }
  void disconnect() { link_->endpoint0.set_connected(false); }
  LoopbackLink& link() { return *link_; }

  ClientSession session;
  std::vector<uint32_t> audio_aux;
  std::vector<uint8_t> rejects;
  std::vector<bool> notices;
  uint32_t accepted_peer_id = 0;

private:
  std::shared_ptr<LoopbackLink> link_;
};

} // namespace kp::test
