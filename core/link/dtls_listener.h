#pragma once

#include "core/link/dtls_transport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kp {

// The desktop's side of the link: accepts DTLS-PSK connections on a UDP port, hands every
// connection whose handshake succeeded to its owner, and advertises the desktop by DNS-SD
// while it listens.
class DtlsListener {
public:
  using TransportHandler = void (*)(std::shared_ptr<DtlsTransport> transport, void* ctx);

  DtlsListener();
  ~DtlsListener();
  DtlsListener(const DtlsListener&) = delete;
  DtlsListener& operator=(const DtlsListener&) = delete;

  // Empty on success (the port is then bound and known), else one error text. Port 0 lets
  // the system choose; an empty name advertises nothing. on_transport runs on the new
  // transport's own queue.
  [[nodiscard]] std::string listen(uint16_t port, const DtlsCredentials& credentials,
                                   TransportHandler on_transport, void* ctx,
                                   const std::string& name);
  // Stops accepting, withdraws the advertisement and ends the handshakes still running; once
  // it returns, on_transport is not called again. Must not be called from on_transport, nor
  // while holding a lock that on_transport takes. Safe when not listening.
  void stop();
  // The bound port: 0 until a listener first became ready; kept across stop and restart.
  uint16_t port() const;
  std::string last_error();
  // Why the last listen failed, beside its text: what a user can do about it differs.
  enum class Failure : uint8_t {
    none,
    port_taken,   // another socket holds the port
    port_refused, // the system would not let this program bind the port
    other,        // the DTLS setup failed, or the listener never became ready
  };
  Failure last_failure() const;
  // The name DNS-SD publishes now: the one given to listen, or the daemon's alternative when
  // another service on the network had it; empty while nothing is advertised. On the owner's
  // thread.
  std::string advertised_name() const;
  // Connections accepted whose handshake has not finished.
  size_t pending_handshakes() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace kp
