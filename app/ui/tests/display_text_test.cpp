/*
 * Checks the helpers the views use for elapsed time, percentages and home-relative paths, each as
 * a table of inputs against exact expected output, with a failing row named by its input.
 */
#include "app/base/tests/qt_print.h"
#include "app/ui/display_text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Seconds are truncated, not rounded: 0.999 gives 00:00 and 3599.9 stays 59:59. From 3600 an hours
// field appears, so 3725 = 1 h 2 min 5 s reads 1:02:05. Negative and non-finite input shows zero,
// while 1e20 is not clamped.
TEST(FormatElapsed, ShowsMinutesUnderAnHourHoursAfterAndZeroForNonsense) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "00:00"},      {0.999, "00:00"},
      {65, "01:05"},     {3599, "59:59"},
      {3599.9, "59:59"}, {3600, "1:00:00"},
      {3725, "1:02:05"}, {36000 * 10, "100:00:00"},
      {-1, "00:00"},     {-1e20, "00:00"},
      {kNaN, "00:00"},   {kInf, "00:00"},
      {-kInf, "00:00"},  {1e20, "2562047788015215:30:07"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatElapsed(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

// 0.285 and 0.29 times 100 in double fall just short of 28.5 and 29, yet 0.285 rounds to 29 and
// 0.29 truncates to 29, so both work from the decimal as written. Halves round away from zero
// (-0.005 to -1); infinities and 1e300 clamp to plus or minus 1'000'000'000'000.
TEST(Percentages, RoundHalvesAwayAndTruncateTheDecimalTheUserMeant) {
  const struct {
    double fraction;
    qint64 rounded;
    qint64 truncated;
  } cases[] = {
      {0, 0, 0},
      {0.125, 13, 12},
      {0.29, 29, 29},
      {0.57, 57, 57},
      {0.4271, 43, 42},
      {0.285, 29, 28},
      {0.999, 100, 99},
      {1.0, 100, 100},
      {1.004, 100, 100},
      {1.5, 150, 150},
      {-0.005, -1, 0},
      {kNaN, 0, 0},
      {kInf, 1'000'000'000'000, 1'000'000'000'000},
      {-kInf, -1'000'000'000'000, -1'000'000'000'000},
      {1e300, 1'000'000'000'000, 1'000'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundedPercent(c.fraction), c.rounded) << c.fraction;
    EXPECT_EQ(truncatedPercent(c.fraction), c.truncated) << c.fraction;
  }
}

// Home matches only as whole leading components: /home/alice is kept under home /home/al, a later
// /home/al inside the path is left alone, and a trailing slash on home still gives ~/notes. Home /
// or empty changes nothing.
TEST(AbbreviateHome, ReplacesOnlyALeadingHomeThatEndsAtAPathBoundary) {
  const struct {
    const char* path;
    const char* home;
    const char* shown;
  } cases[] = {
      {"/home/al/Documents/Orvane", "/home/al", "~/Documents/Orvane"},
      {"/home/al", "/home/al", "~"},
      {"/home/al/", "/home/al", "~/"},
      {"/home/al/notes", "/home/al/", "~/notes"},
      {"/home/alice/notes", "/home/al", "/home/alice/notes"},
      {"/home/alice", "/home/al", "/home/alice"},
      {"/srv/home/al/notes", "/home/al", "/srv/home/al/notes"},
      {"/data/home/al/x/home/al/y", "/home/al", "/data/home/al/x/home/al/y"},
      {"/home/al/x/home/al/y", "/home/al", "~/x/home/al/y"},
      {"/etc/orvane", "/", "/etc/orvane"},
      {"/", "/", "/"},
      {"/tmp/notes", "", "/tmp/notes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(abbreviateHome(QString::fromUtf8(c.path), QString::fromUtf8(c.home)),
              QString::fromUtf8(c.shown))
        << c.path << " with home " << c.home;
}

} // namespace
} // namespace orvane
