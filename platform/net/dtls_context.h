#pragma once

// OpenSSL contexts for the DTLS-PSK side of a connection (internal to this layer).

#include "platform/net/secure_udp.h"

#include <array>
#include <memory>
#include <openssl/ssl.h>

namespace kp::net::detail {

struct PeerAddress;

class DtlsContext {
public:
  enum class Role { Client, Server };
  // Null when the options name no version or cipher suite this layer can offer.
  static std::shared_ptr<DtlsContext> create(const SecProtocolOptions& options, Role role);
  ~DtlsContext();
  DtlsContext(const DtlsContext&) = delete;
  DtlsContext& operator=(const DtlsContext&) = delete;

  // A new session with memory BIOs and the retransmission timer policy installed.
  SSL* new_ssl() const;
  Role role() const { return role_; }

  // Stateless cookies: HMAC-SHA256 of the peer's address under a random per-context secret.
  // The SSL's app data must point at the PeerAddress the cookie is bound to.
  static constexpr size_t kCookieLength = 32;

private:
  DtlsContext() = default;
  static unsigned client_psk(SSL*, const char*, char*, unsigned, unsigned char*, unsigned);
  static unsigned server_psk(SSL*, const char*, unsigned char*, unsigned);
  static int generate_cookie(SSL*, unsigned char*, unsigned*);
  static int verify_cookie(SSL*, const unsigned char*, unsigned);
  [[nodiscard]] bool make_cookie(const PeerAddress& peer, unsigned char* out) const;

  Role role_ = Role::Client;
  SSL_CTX* ctx_ = nullptr;
  std::vector<uint8_t> psk_;
  std::string identity_;
  std::array<unsigned char, 32> cookie_secret_{};
};

// Canonical bytes of a peer's address for the cookie.
struct PeerAddress {
  std::array<unsigned char, 19> bytes{};
  size_t len = 0;
};

constexpr size_t kDtlsHeader = 13;
// Record content types, a record header's first byte.
constexpr uint8_t kChangeCipherSpecRecord = 20;
constexpr uint8_t kHandshakeRecord = 22;
// PSK-AES128-GCM-SHA256 wraps every protected record in an 8-byte explicit nonce and a
// 16-byte tag.
constexpr size_t kAeadOverhead = 24;
// The largest datagram either side receives. OpenSSL is given a read buffer this large, so
// that it takes every datagram whole, as the check below does.
constexpr size_t kMaxReceivedDatagram = 65536;

// True when OpenSSL 3 could come upon a protected record (epoch 1 on) too short for its
// nonce and tag anywhere in this datagram: it ends the whole session on one, where DTLS
// drops every record it cannot authenticate, and anyone can send one. Its record layer
// reads a header where a record ends, and also right behind a header that it skips
// without the body (a version other than the session's, a length beyond any record), so
// every such place counts.
[[nodiscard]] bool may_end_the_session(const unsigned char* data, size_t len);

// Splits what DTLS wrote into datagrams at record boundaries, packing small records of one
// flight together and never splitting a record.
template <typename Send>
void for_each_datagram(const unsigned char* data, size_t len, size_t max_datagram, Send&& send) {
  size_t start = 0, pos = 0;
  while (pos < len) {
    size_t rec = kDtlsHeader;
    if (len - pos >= kDtlsHeader) rec += (size_t(data[pos + 11]) << 8) | data[pos + 12];
    rec = std::min(rec, len - pos);
    if (pos > start && pos + rec - start > max_datagram) {
      send(data + start, pos - start);
      start = pos;
    }
    pos += rec;
  }
  if (pos > start) send(data + start, pos - start);
}

} // namespace kp::net::detail
