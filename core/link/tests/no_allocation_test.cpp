// Audio and control messages once a phone is admitted must not touch the
// heap: the sessions run under locks that the engine's tick also takes.

#include "core/link/client_session.h"
#include "core/link/peer_session.h"
#include "core/link/tests/link_test_support.h"
#include "core/link/tests/session_receiver.h"
#include "core/link/transport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace {
// Counted per thread so that allocations made on any other thread cannot enter the count this test
// checks.
thread_local long g_allocations = 0;
} // namespace

// Replacing the global operator new sends every plain new in the program through the counter. A
// size of 0 is raised to 1 because malloc(0) may return null, which would then be wrongly reported
// as bad_alloc.
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The memory came from malloc, so both delete forms must free it with std::free. The sized form is
// replaced as well because the compiler may call it instead of the unsized one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kp::test::DirectTransport;

TEST(NoAllocation, AdmittedSessionsExchangeWithoutTheHeap) {
  DirectTransport desk_side, phone_side;
  desk_side.peer = &phone_side;
  phone_side.peer = &desk_side;
  kp::PeerSession desk;
  kp::ClientSession phone;
  // These are static so the capture-free lambdas can count into them without going through the ctx
  // pointer.
  static int desk_audio = 0, phone_audio = 0, pongs = 0, reports = 0;
  kp::SessionCallbacks dcb;
  dcb.known_device = [](const uint8_t*, void*) { return true; };
  dcb.audio = [](uint32_t, uint32_t, uint8_t, const uint8_t*, size_t, void*) { ++desk_audio; };
  dcb.status_report = [](const kp::StatusReport*, void*) { ++reports; };
  kp::ClientCallbacks pcb;
  pcb.audio = [](uint32_t, uint32_t, uint8_t, const uint8_t*, size_t, void*) { ++phone_audio; };
  pcb.pong = [](const kp::PongPayload*, uint64_t, void*) { ++pongs; };
  kp::SessionConfig dconf;
  dconf.accept = {1, 48000, 100, 32000, 1};
  kp::ClientSessionConfig pconf;
  // The name is longer than any small-string buffer. Any allocation tied to it during setup
  // happens before the baseline is read, and one repeated on every message would still show.
  pconf.name = "a name long enough to live on the heap, not in the string itself";
  desk.init(&desk_side, dconf, dcb);
  phone.init(&phone_side, pconf, pcb);
  kp::test::receive_into(desk_side, desk);
  kp::test::receive_into(phone_side, phone);
  // The assert requires the handshake to finish inside start() itself. That only holds if each
  // datagram sent reaches the other session at once, and known_device answering true lets the desk
  // accept without an approval step.
  phone.start();
  ASSERT_EQ(phone.state(), kp::SessionState::Active);

  const uint8_t opus[200] = {};
  // The baseline is taken after init and the handshake, so only the hundred rounds of sends, ticks
  // and timeout checks are measured.
  const long before = g_allocations;
  for (uint32_t i = 0; i < 100; ++i) {
    phone.send_audio(opus, sizeof opus, i * 480, 0);
    desk.send_audio(opus, sizeof opus, i * 480, 0);
    phone.send_ping();
    phone.send_status_report({0.5f, 0.1f, false, false, 0});
    desk.send_recording_notice(true);
    phone.tick();
    desk.check_timeout();
  }
  // Each round gives exactly one audio each way, one ping answered by a pong and one status
  // report, so all four counters must reach 100.
  EXPECT_EQ(g_allocations - before, 0);
  EXPECT_EQ(desk_audio, 100);
  EXPECT_EQ(phone_audio, 100);
  EXPECT_EQ(pongs, 100);
  EXPECT_EQ(reports, 100);
}

} // namespace
