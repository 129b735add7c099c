// A phone that waits for the user's approval, in simulated time: the desktop holds its request
// for 30 s and the phone does not give up on it before then.

#include "core/simulation/meeting_sim.h"

#include <gtest/gtest.h>

namespace kp::sim {
namespace {

class ApprovalSim : public ::testing::TestWithParam<Scenario> {};

// Approved after 25 s of waiting, whether or not its device id is then remembered, the phone
// becomes active on the connection the user saw, without having made its link anew.
TEST_P(ApprovalSim, ApprovedAfterALongWaitBecomesActiveOnTheSameConnection) {
  const Scenario& c = GetParam();
  for (const bool remember : {false, true}) {
    SCOPED_TRACE(remember ? "remembered" : "not remembered");
    Meeting m({.seed = 81, .auto_approve = false, .fault = c.fault});
    SimPhone& p = m.join({.name = "Phone"});
    m.run_for(1 * kSecond);
    auto peers = m.engine().snapshot_peers();
    ASSERT_EQ(peers.size(), 1u);
    ASSERT_EQ(peers[0].state, SessionState::AwaitingApproval);
    const uint32_t shown = peers[0].peer_id;
    m.run_for(24 * kSecond);
    peers = m.engine().snapshot_peers();
    const bool held = peers.size() == 1 && peers[0].peer_id == shown;
    EXPECT_EQ(held, c.holds) << "the pending connection was dropped or replaced";
    if (!held) continue;
    ASSERT_TRUE(m.engine().approve_peer(shown));
    if (remember) m.engine().set_approved_devices({peers[0].device_id});
    m.run_for(1 * kSecond);
    EXPECT_EQ(p.client().state(), ClientState::Streaming);
    peers = m.engine().snapshot_peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].state, SessionState::Active);
    EXPECT_EQ(peers[0].peer_id, shown);
    EXPECT_EQ(p.reconnects_decided(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ApprovalSim,
                         ::testing::Values(Scenario{"Clean", {}, Fault::None, true},
                                           Scenario{
                                               "HeldShort", {}, Fault::ApprovalHeldShort, false}),
                         ScenarioName());

} // namespace
} // namespace kp::sim
