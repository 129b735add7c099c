#pragma once

// What the desktop's and the phone's sessions do alike: the transport they send on, the state
// and whoever hears of its changes, the clock, the control and audio sequence numbers, the time
// of the last valid datagram, and the messages both ends take the same way (the header, Audio, a
// Ping's Pong). Takes no lock and owns no thread, like the sessions built on it.

#include "core/link/wire.h"

#include <cstddef>
#include <cstdint>

namespace kp {

class Transport;

using AudioCallback = void (*)(uint32_t seq, uint32_t aux, uint8_t flags, const uint8_t* payload,
                               size_t len, void* ctx);

// What both sessions count; each adds its own.
struct SessionCounters {
  uint64_t datagrams_received = 0;
  uint64_t audio_passed = 0;
  uint64_t audio_dropped_inactive = 0;
  uint64_t malformed = 0;
};

class SessionCore {
public:
  SessionCore(const SessionCore&) = delete; // its owner's callbacks hold its address
  SessionCore& operator=(const SessionCore&) = delete;

  // False without a transport, above kMaxPayload, unless Active, or when the transport refuses.
  bool send_audio(const uint8_t* payload, size_t len, uint32_t aux, uint8_t flags);

  SessionState state() const { return state_; }
  uint32_t control_seq() const { return control_seq_; }
  uint32_t audio_seq() const { return audio_seq_; }
  uint64_t last_receive_ns() const { return last_receive_ns_; }
  Transport* transport() const { return transport_; }

protected:
  // A null pointer is skipped; a missing clock reads 0.
  struct Hooks {
    AudioCallback audio = nullptr;
    void (*state)(SessionState state, void* ctx) = nullptr;
    uint64_t (*clock)(void* ctx) = nullptr;
    void* ctx = nullptr;
  };

  // One received datagram, its header read.
  struct Received {
    MessageHeader header;
    const uint8_t* payload = nullptr;
    size_t len = 0;
  };

  SessionCore() = default;
  ~SessionCore() = default;

  // Idle, both sequences and the receive time 0; tells no one of the state.
  void reset(Transport* transport, const Hooks& hooks);
  uint64_t clock() const;
  // Tells the state hook of a change, and only of a change.
  void set_state(SessionState s);
  void set_last_receive_ns(uint64_t ns) { last_receive_ns_ = ns; }
  // Numbered from the control sequence; false without a transport or when it refuses.
  bool send_control(MessageType type, const uint8_t* payload, size_t len);

  // What receive made of a datagram: only a Message is left for the session itself.
  enum class Arrival : uint8_t {
    Malformed, // no valid header: counted, nothing else
    Audio,     // taken here
    Message,   // any other type, in `out`
  };

  // Counts the datagram and takes Audio. A valid header, whatever it carries, keeps the
  // conversation alive (the receive time moves on); a bad one is counted malformed.
  [[nodiscard]] Arrival receive(const uint8_t* data, size_t len, SessionCounters& counters,
                                Received* out);
  // A Pong with the Ping's time and this end's clock; an undecodable Ping is counted malformed.
  void answer_ping(const Received& message, SessionCounters& counters);

private:
  // Audio reaches the audio hook only while Active: only an admitted phone is ever heard in the
  // meeting, and a phone plays nothing before it is let in.
  void take_audio(const Received& message, SessionCounters& counters);

  Transport* transport_ = nullptr;
  Hooks hooks_{};
  SessionState state_ = SessionState::Idle;
  uint32_t control_seq_ = 0;
  uint32_t audio_seq_ = 0;
  uint64_t last_receive_ns_ = 0;
};

} // namespace kp
