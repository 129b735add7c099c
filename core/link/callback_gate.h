#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace kp {

// Where a transport's callback finds its receiver. The transport is handed a number, never
// the receiver's address: a transport may deliver once more after its receiver was replaced,
// when the receiver may be gone. Once a gate is closed its number stops resolving, and
// closing waits for a callback that is still inside.
class CallbackGate {
public:
  static std::shared_ptr<CallbackGate> open(void* target);

  // The context to hand the transport.
  void* ctx() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(token_)); }

  // Once this returns no callback is inside and none will reach the target.
  void close();

  // Calls fn(target) for the gate that a callback's context names, unless it is closed.
  // Callbacks of one gate may be inside together; the target serialises what it must.
  template <class Fn>
  static void enter(void* ctx, Fn&& fn) {
    const std::shared_ptr<CallbackGate> gate = find(ctx);
    if (!gate) return;
    std::shared_lock lock(gate->mutex_);
    if (gate->target_ != nullptr) fn(gate->target_);
  }

private:
  static std::shared_ptr<CallbackGate> find(void* ctx);

  std::shared_mutex mutex_;
  void* target_ = nullptr;
  uint64_t token_ = 0;
};

} // namespace kp
