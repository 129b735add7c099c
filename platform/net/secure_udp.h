#pragma once

// Datagram connections secured by DTLS with a pre-shared key, and a listener that
// accepts them, over UDP. Modelled on a platform network framework: objects are made
// unstarted, get a serial queue and handlers, are started, and report every state
// change and completion on their queue. A failure is an Error: given to the handlers once
// started, and written through an Error* beside a false result before.

#include "platform/net/dnssd.h"
#include "platform/net/queue.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kp::net {

constexpr uint16_t kTlsPskWithAes128GcmSha256 = 0x00A8;
constexpr uint16_t kDtlsVersion12 = 0xFEFD;

// What the TLS configuration step fills in.
struct SecProtocolOptions {
  std::vector<uint8_t> psk;
  std::vector<uint8_t> psk_identity;
  std::vector<uint16_t> ciphersuites;
  uint16_t min_version = 0;
  uint16_t max_version = 0;
};

enum class ServiceClass {
  BestEffort = 0,
  Background = 1,
  InteractiveVideo = 2,
  InteractiveVoice = 3
};

class Parameters {
public:
  using ConfigureTls = std::function<void(SecProtocolOptions&)>;
  // DTLS over UDP; the step runs once, here.
  static std::shared_ptr<Parameters> create_secure_udp(const ConfigureTls& configure_tls);

  void set_service_class(ServiceClass c) { service_class_ = c; }
  ServiceClass service_class() const { return service_class_; }
  // A handshake that has not finished by then fails. A peer holding another key is
  // never told so by DTLS (it drops what it cannot decrypt), so this is how it ends.
  void set_handshake_timeout(std::chrono::milliseconds t) { handshake_timeout_ = t; }
  std::chrono::milliseconds handshake_timeout() const { return handshake_timeout_; }

  bool secure() const { return secure_; }
  const SecProtocolOptions& tls() const { return tls_; }

private:
  bool secure_ = false;
  SecProtocolOptions tls_;
  ServiceClass service_class_ = ServiceClass::BestEffort;
  std::chrono::milliseconds handshake_timeout_{3000};
};
using ParametersPtr = std::shared_ptr<Parameters>;

struct Endpoint {
  enum class Kind { Host, Service };
  Kind kind = Kind::Host;
  std::string host;
  uint16_t port = 0;
  ServiceInstance service;

  // Null unless host is a plausible name or address and port a decimal 1..65535.
  static std::shared_ptr<Endpoint> create_host(const std::string& host, const std::string& port);
  // Null for an empty or over-long instance name or type.
  static std::shared_ptr<Endpoint> create_service(const std::string& name, const std::string& type,
                                                  const std::string& domain);
};
using EndpointPtr = std::shared_ptr<Endpoint>;

struct Error {
  enum class Domain { Posix, Tls, Dns };
  Domain domain;
  int code;
  std::string description;
};

// The code (Domain::Tls) of the one handshake failure that shows the peer holds another key:
// it answered our last flight and the handshake still never finished. Everything else that
// can end a handshake, anyone able to send to it could have caused.
constexpr int kPeerHoldsAnotherKey = EKEYREJECTED;

enum class ConnectionState { Invalid, Waiting, Preparing, Ready, Failed, Cancelled };

// How a connection to a service that is still waiting for an answer begins the description
// of its Waiting error; the addresses it has tried follow, as "a:port, [b%if]:port".
constexpr const char* kNoAnswerFrom = "no answer from ";

// A counter of sends that failed after they were handed on, owned by whoever reads it.
using SendFailures = std::shared_ptr<std::atomic<uint64_t>>;

// Datagrams that listener-side connections hand on (`Connection::send`) while a scope is
// open on the sending thread, held until `flush` sends those of each socket in one system call.
// Several threads may fill it at once, each in a lane of its own. Sized once; holding and
// flushing allocate nothing. A datagram that finds its lane full goes out on its own at once.
class SendBatch {
public:
  SendBatch(size_t lanes, size_t datagrams_per_lane);
  ~SendBatch(); // flushes
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Sends on this thread go into `lane` while the scope lives; scopes do not nest.
  class Scope {
  public:
    Scope(SendBatch& batch, size_t lane);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Sends what every lane holds. Only while no scope of this batch is open, on a thread that
  // sees what the scopes' threads wrote.
  void flush();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

class Connection {
public:
  // The error is null when the failure has no cause to report.
  using StateHandler = std::function<void(ConnectionState, const Error*)>;
  // One whole message (data may be null with len 0 when only an error is reported).
  using ReceiveCompletion = std::function<void(const uint8_t* data, size_t len, const Error*)>;

  static std::shared_ptr<Connection> create(const EndpointPtr& endpoint,
                                            const ParametersPtr& parameters);
  virtual ~Connection() = default;

  virtual void set_queue(QueuePtr queue) = 0;
  virtual void set_state_changed_handler(StateHandler handler) = 0;
  virtual void start() = 0;
  // Ends the connection; the handler then sees Cancelled, and nothing after it.
  virtual void cancel() = 0;
  // Asks for the next message; the completion runs once, on the queue.
  virtual void receive_message(ReceiveCompletion completion) = 0;
  // Encrypts one whole datagram and hands it on from the calling thread, at once: no copy of
  // the plain bytes, no allocation, no other thread woken; never blocks on the network. False
  // when the connection is not ready or the datagram could not go. A listener-side datagram
  // sent inside a SendBatch scope waits for the batch's flush, which adds one to `failures`
  // (when given) if it then fails.
  virtual bool send(const uint8_t* data, size_t len, const SendFailures& failures) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

enum class ListenerState { Invalid, Waiting, Ready, Failed, Cancelled };

class Listener {
public:
  using StateHandler = std::function<void(ListenerState, const Error*)>;
  using NewConnectionHandler = std::function<void(ConnectionPtr)>;

  // Null for a port that is not decimal 0..65535 ("0": any port).
  static std::shared_ptr<Listener> create_with_port(const std::string& port,
                                                    const ParametersPtr& parameters);
  virtual ~Listener() = default;

  virtual void set_queue(QueuePtr queue) = 0;
  // Advertised by DNS-SD from ready until cancel.
  virtual void set_advertise_descriptor(AdvertiseDescriptor descriptor) = 0;
  virtual void set_state_changed_handler(StateHandler handler) = 0;
  // Each connection arrives unstarted and without a queue.
  virtual void set_new_connection_handler(NewConnectionHandler handler) = 0;
  virtual void start() = 0;
  // Stops accepting and withdraws the advertisement. The socket is released before this
  // returns unless connections that reached ready still use it. No handler runs afterwards.
  virtual void cancel() = 0;
  // 0 until ready.
  virtual uint16_t port() const = 0;
  // Connections accepted whose handshake has not finished yet.
  virtual size_t pending_handshakes() const = 0;
  // The name DNS-SD publishes the listener under now, which the daemon changes when another
  // service had the descriptor's; empty while nothing is advertised. Any thread.
  virtual std::string advertised_name() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

} // namespace kp::net
