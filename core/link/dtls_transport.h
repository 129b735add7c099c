#pragma once

#include "core/link/transport.h"
#include "platform/net/secure_udp.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kp {

struct DtlsCredentials {
  std::vector<uint8_t> key;        // used exactly as given; at least 16 bytes
  std::string identity = "orvane"; // PSK identity, same on both ends
};

// DTLS 1.2 only, PSK-AES128-GCM-SHA256 only, the credentials' key and identity, voice class.
net::ParametersPtr make_dtls_parameters(const DtlsCredentials& credentials);

class DtlsListener;

// Datagrams that the desktop's transports send on one thread, or on several in lanes of their
// own, held while a scope is open and sent per socket with one system call at the flush.
using DatagramBatch = net::SendBatch;

// One DTLS-PSK connection over UDP. The phone side connects it; the desktop side gets it
// from the listener already carrying its connection.
class DtlsTransport : public Transport {
public:
  struct Counters {
    uint64_t sent = 0;     // datagrams handed to the network
    uint64_t received = 0; // datagrams delivered to the receiver
    uint64_t errors = 0;   // refused or failed sends
  };

  DtlsTransport();
  ~DtlsTransport() override;
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Empty when the connection was started (not yet secured), else the reason.
  [[nodiscard]] std::string connect(const std::string& host, uint16_t port,
                                    const DtlsCredentials& credentials);
  [[nodiscard]] std::string connect_service(const std::string& service_name,
                                            const DtlsCredentials& credentials);
  // Blocks until the handshake ended or the time ran out; empty when connected. A time-out
  // towards a service names, after net::kNoAnswerFrom, every address that was tried.
  // Never call it on the transport's own queue.
  [[nodiscard]] std::string wait_connected(int timeout_ms);
  // Safe to repeat; a new connect may follow.
  void close();

  bool send(const uint8_t* data, size_t len) override;
  void set_receive_callback(DatagramCallback fn, void* ctx) override;
  bool is_connected() const override;

  std::string last_error() const;
  Counters counters() const;

  struct Impl;

private:
  friend class DtlsListener;
  std::string start(const net::EndpointPtr& endpoint, const char* invalid_target,
                    const DtlsCredentials& credentials);
  // Listener side: takes an accepted connection, then starts its handshake.
  void adopt(net::ConnectionPtr connection);
  void start_adopted();
  void set_handshake_callback(std::function<void(bool)> callback);
  void clear_handshake_callback();

  std::shared_ptr<Impl> impl_;
};

} // namespace kp
