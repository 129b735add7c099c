/*
 * Tests the desktop name made from a seed and the lookup of the platform UUID text. A seed gives
 * the same name on every call, and the name has a single hyphen with text on both sides. The UUID
 * text comes from the first file, with surrounding spaces and the newline trimmed. If that file is
 * missing or blank, the text comes from the second file, and if neither file yields text it is
 * empty.
 */
#include "core/engine/desktop_name.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(DesktopName, KnownSeedsGiveKnownNames) {
  EXPECT_EQ(kp::make_desktop_name(kp::kDesktopNameSeed), "level-ridge");
  EXPECT_EQ(kp::make_desktop_name(kp::desktop_name_seed("")), "level-ridge");
  EXPECT_EQ(kp::make_desktop_name(kp::desktop_name_seed("00000000-0000-0000-0000-000000000000")),
            "silver-juniper");
}

TEST(DesktopName, StableAndShapedAdjectiveHyphenNoun) {
  const std::string a = kp::make_desktop_name(kp::desktop_name_seed("4C4C4544-0042-3510-8052"));
  EXPECT_EQ(a, kp::make_desktop_name(kp::desktop_name_seed("4C4C4544-0042-3510-8052")));
  // The name must hold exactly one hyphen, and neither the first nor the last character may be
  // that hyphen.
  const auto dash = a.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(a.find('-', dash + 1), std::string::npos);
  EXPECT_GT(dash, 0u);
  EXPECT_LT(dash + 1, a.size());
}

TEST(DesktopName, UuidFromProductFileElseMachineIdElseNothing) {
  // The process id in the directory name keeps concurrent test runs from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("kp-name-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto product = (dir / "product_uuid").string();
  const auto machine = (dir / "machine-id").string();
  const auto missing = (dir / "missing").string();
  std::ofstream(machine) << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(kp::platform_uuid_text(missing.c_str(), machine.c_str()),
            "0123456789abcdef0123456789abcdef");
  std::ofstream(product) << "  00000000-0000-0000-0000-000000000000\n";
  EXPECT_EQ(kp::platform_uuid_text(product.c_str(), machine.c_str()),
            "00000000-0000-0000-0000-000000000000");
  std::ofstream(product) << "\n"; // present but empty: fall back
  EXPECT_EQ(kp::platform_uuid_text(product.c_str(), machine.c_str()),
            "0123456789abcdef0123456789abcdef");
  // When both files are missing, no fallback is left, so the result is empty.
  EXPECT_EQ(kp::platform_uuid_text(missing.c_str(), missing.c_str()), "");
  std::filesystem::remove_all(dir);
}

} // namespace
