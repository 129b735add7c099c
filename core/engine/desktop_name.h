#pragma once

#include <cstdint>
#include <string>

namespace kp {

// Seed used when the machine has no readable platform UUID.
inline constexpr uint64_t kDesktopNameSeed = 0x14650fb0739d0383ull;

// "adjective-noun" from two fixed 64-word tables; the same seed always gives the same name.
std::string make_desktop_name(uint64_t seed);

// 64-bit hash of the UUID text; an empty text gives kDesktopNameSeed.
uint64_t desktop_name_seed(const std::string& uuid_text);

// The machine's platform UUID as text: the firmware's product UUID, else the OS machine id;
// empty when neither can be read. The paths are parameters so tests can point elsewhere.
std::string platform_uuid_text(const char* product_uuid_path = "/sys/class/dmi/id/product_uuid",
                               const char* machine_id_path = "/etc/machine-id");

// The name this machine advertises when none is configured.
std::string derived_desktop_name();

} // namespace kp
