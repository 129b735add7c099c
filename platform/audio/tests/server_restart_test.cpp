// A device's I/O started from a client thread while another thread restarts the server: the
// start reads the server's configuration, which the restart writes.

#include "platform/audio/hardware.h"
#include "platform/audio/server_state.h"
#include "testing/test_threads.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

OSStatus silent(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList*, const AudioTimeStamp*, void*) {
  return 0;
}

// The starting client took its device before the restart and starts it after the restart has
// stopped it, with nothing ordering it against the restart's new configuration: the sanitizer
// sees the two meet whichever comes first.
TEST(ServerRestart, AStartBesideARestartReadsTheConfigurationUnderTheServerLock) {
  const hal::ServerConfig config; // real-time: nothing of the manual clock orders the two
  ASSERT_EQ(hal::start_server(config), "");
  const AudioObjectID id = hal::add_simulated_device(hal::SimulatedDevice{});
  const auto device = hal::server::lookup(id);
  ASSERT_NE(device, nullptr);

  std::atomic<bool> stopped{false};
  kp::test::JoiningThread restart([&] {
    hal::stop_server();
    stopped.store(true, std::memory_order_release);
    EXPECT_EQ(hal::start_server(config), "");
  });
  while (!stopped.load(std::memory_order_acquire)) std::this_thread::yield();
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(hal::server::create_proc(*device, &silent, nullptr, &proc), 0);
  EXPECT_EQ(hal::server::start_proc(*device, proc), 0);
  restart.join();

  EXPECT_EQ(hal::server::stop_proc(*device, proc), 0);
  EXPECT_EQ(hal::server::destroy_proc(*device, proc), 0);
  hal::stop_server();
}

} // namespace
