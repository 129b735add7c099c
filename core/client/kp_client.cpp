/*
 * C interface over PhoneClient and Discovery. Each function checks its handle for null, forwards
 * to the object inside it, and turns exceptions into return values so that none crosses the C
 * boundary. Connecting and starting the browser treat an empty message as success and return 0;
 * otherwise they return -1 and copy the text into the caller's buffer. The browser holds a
 * snapshot that refresh replaces under its lock, and name and version read from that snapshot by
 * index, so indices keep their meaning until the next refresh.
 */
#include "core/client/kp_client.h"

#include "core/client/client_handle.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace {

// Cut to len - 1 bytes, the rest of the buffer zeroed, always terminated.
void copy_message(const std::string& text, char* err, size_t err_len) {
  if (err == nullptr || err_len == 0) return;
  // With err_len 4 and "timeout", n is 3, so "tim" is copied and byte 3 is zeroed; with "ok" and
  // err_len 8, n is 2 and bytes 2 to 7 are zeroed.
  const size_t n = std::min(text.size(), err_len - 1);
  std::memcpy(err, text.data(), n);
  std::memset(err + n, 0, err_len - n);
}

int connect_result(const std::string& text, char* err, size_t err_len) {
  copy_message(text, err, err_len);
  // On success the buffer is still written, all zeros, so the caller never reads a stale message.
  return text.empty() ? 0 : -1;
}

} // namespace

extern "C" {

kp_client* kp_client_create(uint32_t sample_rate, uint32_t frame_tenths_ms, uint32_t bitrate) {
  try {
    auto impl = kp::PhoneClient::create(sample_rate, frame_tenths_ms, bitrate);
    // A failed create and a thrown error both give null, and the caller should check for it.
    if (!impl) return nullptr;
    return new kp_client{std::move(impl)};
  } catch (...) {
    return nullptr;
  }
}

void kp_client_destroy(kp_client* c) {
  if (c == nullptr) return;
  try {
    delete c;
  } catch (...) {
  }
}

int kp_client_connect(kp_client* c, const char* service_name, const uint8_t* key, size_t key_len,
                      const char* name, char* err, size_t err_len) {
  // A null handle reports the key-required text, so the call returns -1 with that message.
  if (c == nullptr) return connect_result(kp::PhoneClient::kKeyRequiredText, err, err_len);
  try {
    return connect_result(c->impl->connect_service(service_name, key, key_len, name), err, err_len);
  } catch (const std::exception& e) {
    // An exception with an empty what() falls back to "connect failed", because an empty text
    // would otherwise read as success.
    return connect_result(e.what()[0] ? e.what() : "connect failed", err, err_len);
  } catch (...) {
    return connect_result("connect failed", err, err_len);
  }
}

int kp_client_connect_address(kp_client* c, const char* host, uint16_t port, const uint8_t* key,
                              size_t key_len, const char* name, char* err, size_t err_len) {
  if (c == nullptr) return connect_result(kp::PhoneClient::kKeyRequiredText, err, err_len);
  try {
    return connect_result(c->impl->connect_address(host, port, key, key_len, name), err, err_len);
  } catch (const std::exception& e) {
    return connect_result(e.what()[0] ? e.what() : "connect failed", err, err_len);
  } catch (...) {
    return connect_result("connect failed", err, err_len);
  }
}

void kp_client_disconnect(kp_client* c) {
  if (c == nullptr) return;
  try {
    c->impl->disconnect();
  } catch (...) {
  }
}

// A null handle reads as 0 here and in the other getters below.
int kp_client_state(const kp_client* c) { return c ? static_cast<int>(c->impl->state()) : 0; }

int kp_client_reject_reason(const kp_client* c) {
  return c ? static_cast<int>(c->impl->reject_reason()) : 0;
}

const char* kp_client_last_error(const kp_client* c) {
  // One string per calling thread, freed when that thread ends.
  thread_local std::string copy;
  try {
    copy = c ? c->impl->last_error() : std::string();
  } catch (...) {
    copy.clear();
  }
  return copy.c_str();
}

size_t kp_client_frame_samples(const kp_client* c) { return c ? c->impl->frame_samples() : 0; }

size_t kp_client_push_mic(kp_client* c, const float* samples, size_t n) {
  return c ? c->impl->push_mic(samples, n) : 0;
}

size_t kp_client_push_mic_at(kp_client* c, const float* samples, size_t n, uint64_t at_ns) {
  return c ? c->impl->push_mic(samples, n, at_ns) : 0;
}

size_t kp_client_pull_speaker(kp_client* c, float* out, size_t n) {
  return c ? c->impl->pull_speaker(out, n) : 0;
}

void kp_client_set_device_id(kp_client* c, const uint8_t* id) {
  if (c) c->impl->set_device_id(id);
}

void kp_client_set_mic_muted(kp_client* c, bool muted) {
  if (c) c->impl->set_mic_muted(muted);
}

void kp_client_set_speaker_muted(kp_client* c, bool muted) {
  if (c) c->impl->set_speaker_muted(muted);
}

// A null handle reads as false.
bool kp_client_mic_muted(const kp_client* c) { return c && c->impl->mic_muted(); }

bool kp_client_speaker_muted(const kp_client* c) { return c && c->impl->speaker_muted(); }

bool kp_client_recording_notice(const kp_client* c) { return c && c->impl->recording_notice(); }

void kp_client_set_speaker_gain(kp_client* c, float gain) {
  if (c) c->impl->set_speaker_gain(gain);
}

void kp_client_set_app_figure(kp_client* c, double value) {
  if (c) c->impl->set_app_figure(value);
}

void kp_client_set_battery(kp_client* c, float level, bool charging) {
  if (c) c->impl->set_battery(level, charging);
}

void kp_client_stats(const kp_client* c, kp_client_stats_info* out) {
  // If either pointer is null, out is left untouched.
  if (c == nullptr || out == nullptr) return;
  c->impl->stats(out);
}

// ---- Browser -------------------------------------------------------------------

kp_browser* kp_browser_create(void) {
  try {
    return new kp_browser();
  } catch (...) {
    return nullptr;
  }
}

void kp_browser_destroy(kp_browser* b) {
  if (b == nullptr) return;
  try {
    delete b;
  } catch (...) {
  }
}

int kp_browser_start(kp_browser* b, char* err, size_t err_len) {
  // A null browser returns -1 without writing err.
  if (b == nullptr) return -1;
  try {
    return connect_result(b->discovery.start(), err, err_len);
  } catch (...) {
    return connect_result("could not start browsing", err, err_len);
  }
}

void kp_browser_stop(kp_browser* b) {
  if (b == nullptr) return;
  try {
    b->discovery.stop();
  } catch (...) {
  }
}

size_t kp_browser_refresh(kp_browser* b) {
  if (b == nullptr) return 0;
  try {
    // The results are fetched before taking the lock, so a slow discovery call does not hold up
    // readers of the snapshot.
    auto fresh = b->discovery.results();
    std::lock_guard<std::mutex> lk(b->lock);
    b->snapshot = std::move(fresh);
    return b->snapshot.size();
  } catch (...) {
    return 0;
  }
}

size_t kp_browser_name(kp_browser* b, size_t index, char* out, size_t len) {
  if (b == nullptr || out == nullptr || len == 0) return 0;
  std::lock_guard<std::mutex> lk(b->lock);
  // An index past the snapshot gives 0, for both the name and the version.
  if (index >= b->snapshot.size()) return 0;
  const std::string& name = b->snapshot[index].name;
  // The name is cut to len - 1 bytes and terminated. The return value is the number of bytes
  // written, not the full name length, so a return of len - 1 may mean the name was cut.
  const size_t n = std::min(len - 1, name.size());
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
  return n;
}

int kp_browser_version(kp_browser* b, size_t index) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lk(b->lock);
  if (index >= b->snapshot.size()) return 0;
  return kp::parse_version_text(b->snapshot[index].version);
}

} // extern "C"
