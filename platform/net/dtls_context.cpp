#include "platform/net/dtls_context.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string>

namespace kp::net::detail {
namespace {

int context_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const DtlsContext* context_of(SSL* ssl) {
  return static_cast<const DtlsContext*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
}

// First retransmission after 500 ms, then doubling up to 2 s: a LAN answers in far
// less, and the handshake deadline must fit several tries.
unsigned int retransmit_timer(SSL*, unsigned int previous_us) {
  if (previous_us == 0) return 500'000;
  return std::min(previous_us * 2, 2'000'000u);
}

const char* suite_name(uint16_t id) {
  switch (id) {
  case kTlsPskWithAes128GcmSha256:
    return "PSK-AES128-GCM-SHA256";
  default:
    return nullptr;
  }
}

int ssl_version(uint16_t wire) {
  switch (wire) {
  case kDtlsVersion12:
    return DTLS1_2_VERSION;
  case 0xFEFF:
    return DTLS1_VERSION;
  default:
    return 0;
  }
}

} // namespace

std::shared_ptr<DtlsContext> DtlsContext::create(const SecProtocolOptions& options, Role role) {
  // The network threads live until the process ends; OpenSSL must not be torn down under
  // them at exit.
  static const bool initialised = OPENSSL_init_ssl(
      OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
      nullptr);
  if (!initialised) return nullptr;
  std::string suites;
  for (uint16_t id : options.ciphersuites) {
    if (const char* name = suite_name(id)) {
      if (!suites.empty()) suites += ':';
      suites += name;
    }
  }
  int min_version = ssl_version(options.min_version);
  int max_version = ssl_version(options.max_version);
  if (suites.empty() || !min_version || !max_version || options.psk.empty()) return nullptr;

  std::shared_ptr<DtlsContext> c(new DtlsContext);
  c->role_ = role;
  c->psk_ = options.psk;
  c->identity_.assign(options.psk_identity.begin(), options.psk_identity.end());
  if (RAND_bytes(c->cookie_secret_.data(), int(c->cookie_secret_.size())) != 1) return nullptr;

  c->ctx_ = SSL_CTX_new(role == Role::Client ? DTLS_client_method() : DTLS_server_method());
  if (!c->ctx_) return nullptr;
  SSL_CTX* ctx = c->ctx_;
  SSL_CTX_set_ex_data(ctx, context_index(), c.get());
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, max_version) != 1 ||
      SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1)
    return nullptr;
  // No tickets, no renegotiation, no MTU probing on memory BIOs; no key-log callback.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (role == Role::Client) {
    SSL_CTX_set_psk_client_callback(ctx, &DtlsContext::client_psk);
  } else {
    SSL_CTX_set_psk_server_callback(ctx, &DtlsContext::server_psk);
    SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
    SSL_CTX_set_cookie_generate_cb(ctx, &DtlsContext::generate_cookie);
    SSL_CTX_set_cookie_verify_cb(ctx, &DtlsContext::verify_cookie);
  }
  return c;
}

DtlsContext::~DtlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
  OPENSSL_cleanse(psk_.data(), psk_.size());
  OPENSSL_cleanse(cookie_secret_.data(), cookie_secret_.size());
}

SSL* DtlsContext::new_ssl() const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return nullptr;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return nullptr;
  }
  // An empty read BIO means "wait for the next datagram", not end of stream.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  // Its own default is a little over one record: a longer datagram would be read in two
  // goes, the second starting inside a record, past what may_end_the_session saw.
  SSL_set_default_read_buffer_len(ssl, kMaxReceivedDatagram + SSL3_ALIGN_PAYLOAD);
  DTLS_set_link_mtu(ssl, 1400);
  DTLS_set_timer_cb(ssl, &retransmit_timer);
  return ssl;
}

unsigned DtlsContext::client_psk(SSL* ssl, const char*, char* identity, unsigned max_identity,
                                 unsigned char* psk, unsigned max_psk) {
  const DtlsContext* c = context_of(ssl);
  if (!c || c->identity_.size() + 1 > max_identity || c->psk_.size() > max_psk) return 0;
  std::memcpy(identity, c->identity_.data(), c->identity_.size());
  identity[c->identity_.size()] = '\0';
  std::memcpy(psk, c->psk_.data(), c->psk_.size());
  return unsigned(c->psk_.size());
}

unsigned DtlsContext::server_psk(SSL* ssl, const char* identity, unsigned char* psk,
                                 unsigned max_psk) {
  const DtlsContext* c = context_of(ssl);
  // Only our own identity is accepted; anything else ends the handshake with an alert.
  if (!c || !identity || c->identity_ != identity || c->psk_.size() > max_psk) return 0;
  std::memcpy(psk, c->psk_.data(), c->psk_.size());
  return unsigned(c->psk_.size());
}

bool DtlsContext::make_cookie(const PeerAddress& peer, unsigned char* out) const {
  unsigned len = 0;
  return HMAC(EVP_sha256(), cookie_secret_.data(), int(cookie_secret_.size()), peer.bytes.data(),
              peer.len, out, &len) != nullptr &&
         len == kCookieLength;
}

int DtlsContext::generate_cookie(SSL* ssl, unsigned char* cookie, unsigned* len) {
  const DtlsContext* c = context_of(ssl);
  auto* peer = static_cast<const PeerAddress*>(SSL_get_app_data(ssl));
  if (!c || !peer || !c->make_cookie(*peer, cookie)) return 0;
  *len = kCookieLength;
  return 1;
}

int DtlsContext::verify_cookie(SSL* ssl, const unsigned char* cookie, unsigned len) {
  const DtlsContext* c = context_of(ssl);
  auto* peer = static_cast<const PeerAddress*>(SSL_get_app_data(ssl));
  unsigned char expected[kCookieLength];
  if (!c || !peer || len != kCookieLength || !c->make_cookie(*peer, expected)) return 0;
  return CRYPTO_memcmp(expected, cookie, kCookieLength) == 0 ? 1 : 0;
}

bool may_end_the_session(const unsigned char* data, size_t len) {
  if (len > kMaxReceivedDatagram) return true;
  // Places where the record layer may read a header; each leads only further on.
  std::bitset<kMaxReceivedDatagram + 1> header_at;
  header_at[0] = true;
  for (size_t pos = 0; pos + kDtlsHeader <= len; ++pos) {
    if (!header_at[pos]) continue;
    const unsigned char* h = data + pos;
    unsigned version = (unsigned(h[1]) << 8) | h[2];
    unsigned epoch = (unsigned(h[3]) << 8) | h[4];
    size_t body = (size_t(h[11]) << 8) | h[12];
    if (version != kDtlsVersion12 || body > SSL3_RT_MAX_ENCRYPTED_LENGTH)
      header_at[pos + kDtlsHeader] = true;
    // A record cut short by the datagram's end is dropped with the rest of it.
    bool read_whole = (version >> 8) == (kDtlsVersion12 >> 8) &&
                      body <= SSL3_RT_MAX_ENCRYPTED_LENGTH && body <= len - pos - kDtlsHeader;
    if (!read_whole) continue;
    if (epoch > 0 && body < kAeadOverhead) return true;
    header_at[pos + kDtlsHeader + body] = true;
  }
  return false;
}

} // namespace kp::net::detail
