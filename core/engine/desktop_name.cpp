/*
 * Derives a stable two-word desktop name from a machine identifier. platform_uuid_text takes the
 * first line of the product-uuid file, or of the machine-id file when that yields nothing.
 * desktop_name_seed folds that text byte by byte into a 64-bit seed, and make_desktop_name
 * scrambles the seed twice to pick an adjective and a noun. The same identifier gives the same
 * name on every run.
 */
#include "core/engine/desktop_name.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace kp {
namespace {

// Both lists hold exactly 64 words, so an index taken modulo 64 is always in range and each word
// can be picked.
constexpr std::array<std::string_view, 64> kAdjectives = {
    "amber",  "brave",  "calm",   "clever", "coral",  "crisp",    "eager",  "fair",
    "gentle", "golden", "happy",  "ivory",  "jolly",  "keen",     "lucky",  "mellow",
    "noble",  "olive",  "proud",  "quiet",  "rapid",  "silver",   "sunny",  "swift",
    "tidy",   "vivid",  "warm",   "witty",  "young",  "zesty",    "ample",  "bold",
    "bright", "cosy",   "dapper", "deft",   "elder",  "fleet",    "fresh",  "glad",
    "grand",  "hardy",  "jade",   "level",  "lively", "lunar",    "merry",  "mild",
    "nimble", "plain",  "polar",  "prime",  "royal",  "rustic",   "sage",   "sleek",
    "solar",  "spry",   "stout",  "sturdy", "tender", "tranquil", "upbeat", "urban"};

constexpr std::array<std::string_view, 64> kNouns = {
    "anchor",  "bridge",  "canyon",  "cedar",   "compass", "delta",   "ember",    "falcon",
    "garden",  "harbor",  "island",  "jasmine", "kettle",  "lantern", "meadow",   "nectar",
    "orchid",  "pebble",  "quartz",  "river",   "summit",  "thistle", "umbrella", "valley",
    "willow",  "yarrow",  "zephyr",  "beacon",  "cobalt",  "dune",    "arbor",    "basin",
    "brook",   "cavern",  "cirrus",  "copper",  "dial",    "fjord",   "forge",    "glacier",
    "grove",   "hollow",  "indigo",  "juniper", "lagoon",  "marble",  "mesa",     "moss",
    "orchard", "prairie", "quill",   "ridge",   "saffron", "sequoia", "shale",    "signal",
    "sonnet",  "spruce",  "terrace", "tundra",  "vellum",  "vertex",  "walnut",   "wharf"};

constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ull;

// Alternating xor-shifts and multiplies spread every input bit over the whole word, so seeds
// differing in one bit pick different words.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// First line of a small text file without surrounding white space; empty when unreadable.
std::string read_first_line(const char* path) {
  if (!path) return {};
  FILE* f = std::fopen(path, "r");
  if (!f) return {};
  // fgets keeps at most 127 characters and stops at the first newline; a longer line is cut short,
  // which still gives the same seed each time.
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!got) return {};
  std::string_view s(buf);
  const auto first = s.find_first_not_of(" \t\r\n");
  // A blank line counts as unreadable, so the caller falls back to the next file.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

} // namespace

std::string make_desktop_name(uint64_t seed) {
  const uint64_t a = mix(seed + kGamma);
  // The noun index comes from a second round over a, so it does not simply repeat the adjective
  // index.
  const uint64_t b = mix(a + kGamma);
  std::string name(kAdjectives[a % 64]);
  name += '-';
  name += kNouns[b % 64];
  return name;
}

uint64_t desktop_name_seed(const std::string& uuid_text) {
  if (uuid_text.empty()) return kDesktopNameSeed;
  uint64_t h = kDesktopNameSeed;
  for (char c : uuid_text) {
    // Stops at an embedded NUL, hashing only what a C string would hold.
    if (c == '\0') break;
    // Bytes are taken as signed, as the platform's C strings are.
    const auto b = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    h = (h ^ b) * 0x100000001b3ull;
  }
  return h;
}

std::string platform_uuid_text(const char* product_uuid_path, const char* machine_id_path) {
  std::string text = read_first_line(product_uuid_path);
  if (text.empty()) text = read_first_line(machine_id_path);
  return text;
}

std::string derived_desktop_name() {
  return make_desktop_name(desktop_name_seed(platform_uuid_text()));
}

} // namespace kp
