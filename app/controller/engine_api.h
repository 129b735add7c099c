// Every call the application makes into the engine's C interface goes through this one table,
// so tests can record the calls or inject answers; `real()` holds the engine's own functions.
#pragma once

#include "core/engine/kp_engine.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvane {

struct EngineApi {
  std::function<kp_engine*()> create;
  std::function<void(kp_engine*)> destroy;
  std::function<int(kp_engine*, const kp_engine_config*, char*, size_t)> start;
  std::function<uint32_t(const kp_engine*)> startFailure; // a KP_START_ value
  std::function<void(kp_engine*)> stop;
  std::function<const char*(const kp_engine*)> name;
  std::function<uint16_t(const kp_engine*)> port;
  std::function<size_t(kp_engine*)> refreshPeers;
  std::function<bool(const kp_engine*, size_t, kp_peer_info*)> peerInfo;
  std::function<void(const kp_engine*, kp_status_info*)> status;
  std::function<void(kp_engine*, bool)> setRecordingNotice;
  std::function<bool(kp_engine*, uint32_t)> approvePeer;
  std::function<bool(kp_engine*, uint32_t)> rejectPeer;
  std::function<bool(kp_engine*, uint32_t, float)> setPeerGain;
  std::function<bool(kp_engine*, uint32_t, bool)> setPeerMuted;
  std::function<bool(kp_engine*, uint32_t, uint32_t)> setPeerRoomGroup;
  std::function<bool(kp_engine*)> startRoomCheck;
  std::function<bool(kp_engine*)> roomCheckRunning;
  std::function<size_t(kp_engine*, kp_room_check*, size_t)> roomCheckResults;
  std::function<void(kp_engine*, const uint8_t*, size_t)> setApprovedDevices;
  std::function<size_t(kp_audio_device*, size_t)> listAudioDevices;
  // May be left empty in a table made for a test: no losses.
  std::function<size_t(const kp_engine*, kp_recording_loss*, size_t)> recordingLosses;

  static const EngineApi& real();
};

// A text field of an engine record: UTF-8, ended by a NUL or by its capacity.
QString textField(const char* chars, size_t capacity);

} // namespace orvane
