#pragma once

#include <cstdint>

namespace kp {

// Why an engine start failed, beside the text the log gets: the application says what it means
// from this value alone, so rewording a text never changes what a user is told. Numbered as the
// C interface's KP_START_ values.
enum class StartFailure : uint8_t {
  none = 0,
  missing_configuration = 1,
  short_key = 2,
  pipes_not_chosen = 3,
  same_device = 4,
  already_running = 5,
  speaker_missing = 6,
  mic_missing = 7,
  room_missing = 8,
  rate_refused = 9,     // a pipe would not take the engine's sample rate
  device_refused = 10,  // the audio server would not run a device
  port_taken = 11,      // another socket holds the port
  port_refused = 12,    // the system would not let the engine bind the port
  listener_failed = 13, // the listener could not be set up or never became ready
  internal = 14,        // the codec, a thread or the engine's own settings
};

} // namespace kp
