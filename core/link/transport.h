#pragma once

#include <cstddef>
#include <cstdint>

namespace kp {

// Called once per received datagram on the transport's own serial context;
// the bytes are valid only during the call.
using DatagramCallback = void (*)(const uint8_t* data, size_t len, void* ctx);

// A datagram pipe under the sessions and the engine's phones.
class Transport {
public:
  virtual ~Transport() = default;
  // One whole datagram, handed on at once or not at all; never blocks, any thread.
  virtual bool send(const uint8_t* data, size_t len) = 0;
  // Replaces function and context as one unit; a null fn drops what arrives.
  virtual void set_receive_callback(DatagramCallback fn, void* ctx) = 0;
  virtual bool is_connected() const = 0;
};

} // namespace kp
