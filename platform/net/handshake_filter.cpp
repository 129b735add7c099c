#include "platform/net/handshake_filter.h"

#include "platform/net/dtls_context.h"

namespace kp::net::detail {
namespace {

constexpr size_t kFragmentHeader = 12;

enum Message : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kHelloVerifyRequest = 3,
  kServerKeyExchange = 12,
  kServerHelloDone = 14,
  kClientKeyExchange = 16,
};

unsigned read16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }
size_t read24(const unsigned char* p) { return size_t(p[0]) << 16 | size_t(p[1]) << 8 | p[2]; }

// Reads a message body front to back; any read past its end spoils it.
class Reader {
public:
  Reader(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && n_ == 0; }
  unsigned byte() { return take(1) ? p_[-1] : 0; }
  unsigned u16() { return take(2) ? read16(p_ - 2) : 0; }
  bool skip(size_t n) { return take(n); }

private:
  bool take(size_t n) {
    if (!ok_ || n > n_) return ok_ = false;
    p_ += n;
    n_ -= n;
    return true;
  }
  const unsigned char* p_;
  size_t n_;
  bool ok_ = true;
};

// Extensions, when present, fill the rest of a hello exactly, each as its length says.
bool extensions_fit(Reader& r) {
  if (r.done()) return true;
  unsigned total = r.u16();
  if (!r.ok()) return false;
  Reader ext = r;
  if (!r.skip(total) || !r.done()) return false;
  for (size_t used = 0; used < total;) {
    ext.u16();
    unsigned len = ext.u16();
    if (!ext.skip(len)) return false;
    used += 4 + len;
  }
  return true;
}

bool well_formed(uint8_t type, const unsigned char* body, size_t len) {
  Reader r(body, len);
  switch (type) {
  case kClientHello: {
    if ((r.u16() >> 8) != 0xFE || !r.skip(32)) return false;
    unsigned session = r.byte();
    if (session > 32 || !r.skip(session)) return false;
    if (!r.skip(r.byte())) return false; // cookie
    unsigned suites = r.u16();
    if (suites < 2 || suites % 2 || !r.skip(suites)) return false;
    unsigned methods = r.byte();
    if (methods < 1 || !r.skip(methods)) return false;
    return extensions_fit(r);
  }
  case kServerHello: {
    if (r.u16() != kDtlsVersion12 || !r.skip(32)) return false;
    unsigned session = r.byte();
    if (session > 32 || !r.skip(session)) return false;
    if (r.u16() != kTlsPskWithAes128GcmSha256 || r.byte() != 0) return false;
    return r.ok() && extensions_fit(r);
  }
  case kHelloVerifyRequest: {
    if ((r.u16() >> 8) != 0xFE) return false;
    return r.skip(r.byte()) && r.done();
  }
  case kServerKeyExchange: // the identity hint
  case kClientKeyExchange: // the identity
    return r.skip(r.u16()) && r.done();
  case kServerHelloDone:
    return len == 0;
  default:
    return false;
  }
}

bool expected(uint8_t type, bool server) {
  if (server) return type == kClientHello || type == kClientKeyExchange;
  return type == kServerHello || type == kHelloVerifyRequest || type == kServerKeyExchange ||
         type == kServerHelloDone;
}

// Every fragment of a handshake record in the clear.
bool handshake_admissible(const unsigned char* body, size_t len, bool server) {
  if (len == 0) return false;
  while (len > 0) {
    if (len < kFragmentHeader) return false;
    const uint8_t type = body[0];
    const size_t length = read24(body + 1), offset = read24(body + 6), fragment = read24(body + 9);
    if (!expected(type, server) || length > kMaxHandshakeMessage || offset > length ||
        fragment > length - offset || fragment > len - kFragmentHeader)
      return false;
    // A whole message is checked here; a fragmented one by OpenSSL once it is together,
    // which a malformed one then fails (it is never held longer than its bounded length).
    if (offset == 0 && fragment == length && !well_formed(type, body + kFragmentHeader, length))
      return false;
    body += kFragmentHeader + fragment;
    len -= kFragmentHeader + fragment;
  }
  return true;
}

} // namespace

bool admissible_in_handshake(const unsigned char* data, size_t len, bool server) {
  for (size_t pos = 0; pos < len;) {
    if (len - pos < kDtlsHeader) return false;
    const unsigned char* h = data + pos;
    const unsigned epoch = read16(h + 3);
    const size_t body = read16(h + 11);
    if (body > len - pos - kDtlsHeader) return false;
    const unsigned char* b = h + kDtlsHeader;
    if (epoch == 0) {
      switch (h[0]) {
      case kHandshakeRecord:
        if (!handshake_admissible(b, body, server)) return false;
        break;
      case kChangeCipherSpecRecord:
        if (body != 1 || b[0] != 1) return false;
        break;
      default: // alerts and anything else in the clear
        return false;
      }
    }
    // Later epochs are protected: OpenSSL drops what does not authenticate.
    pos += kDtlsHeader + body;
  }
  return true;
}

} // namespace kp::net::detail
