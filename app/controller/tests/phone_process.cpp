// A phone in a process of its own, so a test can kill it the way a phone dies: no Bye, no last
// datagram. Usage: phone_process <port> <device id byte> <name> <pairing code>. Prints
// "connected" once the link is up, then streams a quiet tone until it is killed.
#include "core/client/kp_client.h"
#include "core/client/kp_pairing.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <device id byte> <name> <pairing code>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
  kp_client* c = kp_client_create(0, 0, 0);
  if (c == nullptr) return 1;
  std::vector<uint8_t> id(32, static_cast<uint8_t>(std::strtoul(argv[2], nullptr, 0)));
  kp_client_set_device_id(c, id.data());
  std::string key = argv[4];
  if (key.size() < KP_PAIRING_KEY_MIN_LEN)
    key.append(KP_PAIRING_KEY_MIN_LEN - key.size(), static_cast<char>(KP_PAIRING_KEY_FILLER));
  char error[256] = {};
  if (kp_client_connect_address(c, "127.0.0.1", port, reinterpret_cast<const uint8_t*>(key.data()),
                                key.size(), argv[3], error, sizeof error) != 0) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  std::vector<float> block(480);
  double phase = 0;
  for (;;) {
    for (float& v : block) {
      v = 0.1f * static_cast<float>(std::sin(phase));
      phase += 2.0 * M_PI * 440.0 / 48000.0;
    }
    kp_client_push_mic(c, block.data(), block.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
