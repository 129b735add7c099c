/*
 * Maps numbers to gates in one process-wide table, so a transport carries a number rather than a
 * receiver's address. open registers a gate under a fresh number, find turns a callback's context
 * back into its gate, and close first drops the number from the table, then clears the target
 * under the gate's exclusive lock.
 */
#include "core/link/callback_gate.h"

#include <mutex>
#include <unordered_map>

namespace kp {
namespace {

class GateTable {
public:
  uint64_t add(std::shared_ptr<CallbackGate> gate) {
    std::unique_lock lock(mutex_);
    // Numbers count up from 1, so a closed gate's number is not handed out again.
    const uint64_t token = next_++;
    gates_.emplace(token, std::move(gate));
    return token;
  }
  std::shared_ptr<CallbackGate> find(uint64_t token) {
    std::shared_lock lock(mutex_);
    const auto it = gates_.find(token);
    return it == gates_.end() ? nullptr : it->second;
  }
  void remove(uint64_t token) {
    std::unique_lock lock(mutex_);
    gates_.erase(token);
  }

private:
  std::shared_mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<CallbackGate>> gates_;
  uint64_t next_ = 1;
};

GateTable& table() {
  static auto* gates = new GateTable; // outlives every late network callback
  return *gates;
}

} // namespace

std::shared_ptr<CallbackGate> CallbackGate::open(void* target) {
  auto gate = std::make_shared<CallbackGate>();
  gate->target_ = target;
  gate->token_ = table().add(gate);
  return gate;
}

void CallbackGate::close() {
  table().remove(token_);
  // A callback that already found the gate holds this lock shared; taking it exclusively waits for
  // that callback to leave.
  std::unique_lock lock(mutex_);
  target_ = nullptr;
}

std::shared_ptr<CallbackGate> CallbackGate::find(void* ctx) {
  return table().find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx)));
}

} // namespace kp
