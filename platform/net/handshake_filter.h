#pragma once

// What a connection still in its handshake lets through to OpenSSL (internal to this layer).
// Nothing of epoch 0 is authenticated, so anyone who can send to the connection's address can
// forge it: an alert there would end the handshake, a malformed message fail it, and a fragment
// declaring a long message make OpenSSL set aside that much memory for it. Such records are
// dropped, as DTLS drops every record it cannot authenticate, and the handshake goes on.

#include <cstddef>
#include <cstdint>

namespace kp::net::detail {

// The longest handshake message a pre-shared-key handshake carries: a client's hello with its
// cookie and extensions, with room to spare. No certificates are ever sent.
constexpr size_t kMaxHandshakeMessage = 2048;

// True when the datagram may reach OpenSSL during the handshake. `server` says which end
// receives it: each end accepts only the messages its peer sends in the clear.
[[nodiscard]] bool admissible_in_handshake(const unsigned char* data, size_t len, bool server);

} // namespace kp::net::detail
