#pragma once

// The receive path a session's owner gives it, for tests that have no owner of their own: each
// datagram the transport receives goes straight to the session's on_datagram.

#include "core/link/transport.h"

#include <cstddef>
#include <cstdint>

namespace kp::test {

template <class Session>
void to_session(const uint8_t* data, size_t len, void* session) {
  static_cast<Session*>(session)->on_datagram(data, len);
}

template <class Session>
void receive_into(Transport& transport, Session& session) {
  transport.set_receive_callback(&to_session<Session>, &session);
}

} // namespace kp::test
