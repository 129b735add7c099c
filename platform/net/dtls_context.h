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
  bool make_cookie(const PeerAddress& peer, unsigned char* out) const;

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
// PSK-AES128-GCM-SHA256 wraps every protected record in an 8-byte explicit nonce and a
// 16-byte tag.
constexpr size_t kAeadOverhead = 24;

// False when a datagram holds a record that no peer can have sent: cut short, or protected
// (epoch 1 on) but too short for its nonce and tag. OpenSSL 3 ends the whole session on the
// latter, where DTLS drops every record it cannot authenticate; anyone can send one, so
// such a datagram never reaches OpenSSL.
inline bool records_well_formed(const unsigned char* data, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < kDtlsHeader) return false;
    unsigned epoch = (unsigned(data[pos + 3]) << 8) | data[pos + 4];
    size_t body = (size_t(data[pos + 11]) << 8) | data[pos + 12];
    if ((epoch > 0 && body < kAeadOverhead) || body > len - pos - kDtlsHeader) return false;
    pos += kDtlsHeader + body;
  }
  return true;
}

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
