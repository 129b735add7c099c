#pragma once

// The engine's record of one phone. Its fields are grouped by what guards them:
// - fixed: set by add_peer before any other thread can reach the phone, then only read;
// - the phone's `mutex`: everything the session's callbacks, the commands, the snapshots and
//   the tick's passes share (GUARDED_BY: Clang checks it; the session's callbacks run under
//   it and say so with `mutex.assert_held()`);
// - the tick's own: touched only by the tick's work for this phone (one thread at a time; the
//   passes hold the mutex as well, but nothing else reads these);
// - the send ring: the one field the microphone I/O thread touches, written there and read by
//   the tick, without a lock;
// - atomics, read anywhere without a lock.
// Where the mutex stands among the engine's other locks: ARCHITECTURE.md, "Lock order".

#include "core/dsp/receive_stream.h"
#include "core/dsp/sample_ring.h"
#include "core/dsp/voice_coder.h"
#include "core/engine/room_check.h"
#include "core/engine/send_framing.h"
#include "core/engine/slot_refill.h"
#include "core/engine/test_path.h"
#include "core/link/callback_gate.h"
#include "core/link/peer_session.h"
#include "core/link/wire.h"
#include "platform/sync/mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kp {

class DesktopEngine;
class PhoneAdmission;
class Transport;

struct EnginePeer {
  EnginePeer(DesktopEngine* engine, std::shared_ptr<PhoneAdmission> admission);
  ~EnginePeer();
  EnginePeer(const EnginePeer&) = delete;
  EnginePeer& operator=(const EnginePeer&) = delete;

  // Fixed.
  DesktopEngine* const engine;
  // Shared, not borrowed: a phone gives its streaming place back as it goes, which may be after
  // the engine that let it in (a phone still retired, or held by a test).
  const std::shared_ptr<PhoneAdmission> admission;
  uint32_t id = 0;
  uint64_t connected_at = 0;
  // Declared before the session, which holds its address.
  std::shared_ptr<Transport> transport;
  // The transport's callback reaches this phone through the gate, never directly, so that a
  // datagram still queued when the phone is released finds nothing instead of freed memory
  // (transports may deliver once more after their receiver was replaced).
  std::shared_ptr<CallbackGate> gate;

  // Guarded by `mutex`.
  Mutex mutex;
  PeerSession session GUARDED_BY(mutex);
  ReceiveStream stream GUARDED_BY(mutex);
  VoiceEncoder encoder GUARDED_BY(mutex);
  std::string name GUARDED_BY(mutex) = "unknown device";
  DeviceId device_id GUARDED_BY(mutex){};
  StatusReport last_status GUARDED_BY(mutex){};
  PeerTestPath test GUARDED_BY(mutex); // idle unless the engine's test options are on
  RoomCheckCapture room_capture GUARDED_BY(mutex);
  // Set by the state callback; the notice goes out once the session call has returned.
  bool notice_due GUARDED_BY(mutex) = false;

  // The tick's own.
  std::vector<float> scratch;
  SlotRefill refill;
  uint64_t slot_skipped = 0; // decoded samples skipped for what the slot bridged
  SendFraming send_framing;  // where the send ring's frames begin
  uint32_t send_timestamp = 0;
  // Set by add_peer, cleared by the tick as the phone leaves; the recorder owns the ring.
  SampleRing* capture_ring = nullptr;

  // Written by the microphone I/O thread, read by the tick.
  SampleRing send_ring;

  // Atomics.
  // Set under the slot lock, cleared by the tick under the peer list while a snapshot reads it
  // under the phone's lock.
  std::atomic<uint32_t> mixer_handle{0};
  std::atomic<bool> approved{false};
  std::atomic<bool> dead{false};
  std::atomic<bool> holds_stream{false}; // a streaming place (see PhoneAdmission)
  std::atomic<bool> mic_only{false};
  std::atomic<uint64_t> frames_received{0};
};

} // namespace kp
