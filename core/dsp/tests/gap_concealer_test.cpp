#include "core/dsp/gap_concealer.h"

#include <gtest/gtest.h>
#include <vector>

namespace kp {
namespace {

// A gap is bridged from the newest samples played, going back through them: whatever sizes the
// fresh blocks came in, and whether a fresh block ended a gap (its start then crossfaded, and
// what was played is what the bridge goes back through). The fade is made so slow that it
// leaves every sample as it is: only the order is judged here.
TEST(GapConcealer, BridgesAGapFromTheNewestSamplesPlayedBackwards) {
  struct Block {
    uint64_t fresh, n;
  };
  struct Case {
    const char* what;
    std::vector<Block> blocks;
  };
  constexpr uint64_t kHistory = GapConcealer::kHistory;
  const Case cases[] = {
      {"a long block, then a gap", {{200, 200}, {0, kHistory}}},
      {"a short block after a long one", {{kHistory, kHistory}, {8, 64}}},
      {"short blocks only, fewer samples than the history holds", {{3, 3}, {5, 5}, {1, 40}}},
      {"short blocks filling the history", {{kHistory - 10, kHistory - 10}, {6, 6}, {7, 40}}},
      {"a short block ending a gap", {{kHistory, kHistory}, {0, 20}, {8, 60}}},
      {"a gap across blocks", {{kHistory, kHistory}, {0, 50}, {0, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GapConcealer concealer;
    concealer.init(48000.0f, 1e9f);
    std::vector<float> played; // the fresh samples as they came out
    uint64_t since_fresh = 0;  // samples bridged since the last fresh one
    float next_value = 1.0f;   // every input sample differs from every other
    for (const Block& b : c.blocks) {
      std::vector<float> block(b.n);
      for (float& v : block) v = next_value++;
      concealer.process(block.data(), b.fresh, b.n);
      if (b.fresh > 0) {
        played.insert(played.end(), block.begin(), block.begin() + long(b.fresh));
        since_fresh = 0;
      }
      for (uint64_t k = b.fresh; k < b.n && since_fresh < kHistory; ++k, ++since_fresh) {
        // Silence before the first sample ever played.
        const float expected =
            since_fresh < played.size() ? played[played.size() - 1 - since_fresh] : 0.0f;
        ASSERT_EQ(block[k], expected) << "sample " << since_fresh << " of the gap";
      }
    }
  }
}

} // namespace
} // namespace kp
