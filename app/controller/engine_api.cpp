/*
 * Fills the table of engine calls with the engine's C functions, and reads fixed-size text fields
 * out of engine records.
 */
#include "app/controller/engine_api.h"

#include <cstring>

namespace orvane {

const EngineApi& EngineApi::real() {
  // A function-local static, built once on the first call and shared by every caller. Its entries
  // follow EngineApi's member order.
  static const EngineApi api{
      kp_engine_create,
      kp_engine_destroy,
      kp_engine_start,
      kp_engine_start_failure,
      kp_engine_stop,
      kp_engine_name,
      kp_engine_port,
      kp_engine_refresh_peers,
      kp_engine_peer_info,
      kp_engine_status,
      kp_engine_set_recording_notice,
      kp_engine_approve_peer,
      kp_engine_reject_peer,
      kp_engine_set_peer_gain,
      kp_engine_set_peer_muted,
      kp_engine_set_peer_room_group,
      kp_engine_start_room_check,
      kp_engine_room_check_running,
      kp_engine_room_check_results,
      kp_engine_set_approved_devices,
      kp_list_audio_devices,
      kp_engine_recording_losses,
  };
  return api;
}

// strnlen stops at the capacity, so a field filled to its end with no NUL is still read only
// within its bounds.
QString textField(const char* chars, size_t capacity) {
  return QString::fromUtf8(chars, static_cast<qsizetype>(strnlen(chars, capacity)));
}

} // namespace orvane
