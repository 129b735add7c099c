// The phone client against the real desktop engine, which runs on the real
// plug-in's two pipes in the stand-in audio server and listens on 127.0.0.1.

#include "core/client/tests/client_engine_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace kp::client_test;

TEST_F(ClientEngine, StreamsBothWaysAndCarriesMutesAndTheNotice) {
  MeetingApp app(server_);
  start(/*auto_approve=*/true);
  ClientPtr c(kp_client_create(0, 0, 0));
  std::string err;
  ASSERT_EQ(connect(c.get(), &err), 0) << err;
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));

  PhoneAudio phone(c.get());
  EXPECT_TRUE(eventually([&] { return app.heard() > 0.05; })) << app.heard();
  EXPECT_TRUE(eventually([&] { return phone.loudest_pull() > 0.05; })) << phone.loudest_pull();

  kp_client_stats_info s;
  ASSERT_TRUE(eventually([&] {
    kp_client_stats(c.get(), &s);
    return s.rtt_ms > 0.0 && s.packets_sent > 50 && s.packets_received > 50;
  }));
  kp_peer_info info;
  ASSERT_TRUE(find_peer(&info, 3));
  EXPECT_GT(info.packets_in, 0u);
  EXPECT_STREQ(info.name, "Engine phone");
  EXPECT_EQ(std::memcmp(info.device_id, c->impl->device_id().data(), 32), 0);

  // Notes on with a capture folder: the phone is told; off again: told again.
  kp_engine_set_recording_notice(engine_, true);
  EXPECT_TRUE(eventually([&] { return kp_client_recording_notice(c.get()); }));
  kp_engine_set_recording_notice(engine_, false);
  EXPECT_TRUE(eventually([&] { return !kp_client_recording_notice(c.get()); }));

  // Microphone muted: the meeting hears the tone no more.
  // Timed by the desktop's own microphone pipe, not the wall clock.
  kp_client_set_mic_muted(c.get(), true);
  app.wait_pipe_seconds(0.5);
  app.reset_heard();
  app.wait_pipe_seconds(0.5);
  EXPECT_LT(app.heard(), 0.01);

  // Speaker muted: the desktop marks the phone microphone-only and stops sending it audio.
  kp_client_set_speaker_muted(c.get(), true);
  EXPECT_TRUE(eventually([&] { return find_peer(&info, 3) && info.mic_only == 1; }));
  app.wait_pipe_seconds(0.2); // what was already on its way
  kp_client_stats(c.get(), &s);
  const uint64_t received = s.packets_received;
  app.wait_pipe_seconds(0.5);
  kp_client_stats(c.get(), &s);
  EXPECT_EQ(s.packets_received, received);
  kp_client_set_speaker_muted(c.get(), false);
  EXPECT_TRUE(eventually([&] { return find_peer(&info, 3) && info.mic_only == 0; }));
}

TEST_F(ClientEngine, DisconnectDropsThePhone) {
  start(true);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  ASSERT_EQ(peer_count(), 1u);
  kp_client_disconnect(c.get());
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_DISCONNECTED);
  // How soon is judged in simulated time (LeaveSim).
  ASSERT_TRUE(eventually([&] { return peer_count() == 0; }));
}

TEST_F(ClientEngine, RejectGivesStateRejectedWithReasonDenied) {
  start(/*auto_approve=*/false);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  kp_peer_info info;
  ASSERT_TRUE(eventually([&] { return find_peer(&info, 2); }));
  ASSERT_TRUE(kp_engine_reject_peer(engine_, info.peer_id));
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_REJECTED; }));
  EXPECT_EQ(kp_client_reject_reason(c.get()), 2);
}

TEST_F(ClientEngine, AWrongKeyFailsWithThePairingKeyMessage) {
  start(true, 0, 0x42);
  ClientPtr c(kp_client_create(0, 0, 0));
  std::string err;
  // No deadline here: the failure itself, not a time-out, ends the connect.
  EXPECT_EQ(connect(c.get(), &err, 0x43), -1);
  EXPECT_NE(err.find("pairing key"), std::string::npos) << err;
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_FAILED);
}

TEST_F(ClientEngine, ReconnectsAfterTheEngineRestartsOnTheSamePort) {
  start(true);
  const uint16_t port = kp_engine_port(engine_);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  PhoneAudio phone(c.get());
  kp_engine_stop(engine_);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) != KP_CLIENT_STREAMING; }));
  start(true, port);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  kp_client_stats_info s;
  kp_client_stats(c.get(), &s);
  EXPECT_GE(s.reconnects, 1u);
  kp_peer_info info;
  EXPECT_TRUE(eventually([&] { return find_peer(&info, 3); }));
}

// The user approves a phone that has been waiting: it must become active on
// the connection the user sees, whether or not its device id is remembered.
struct ApprovalCase {
  int wait_s;
  bool remember;
};
void PrintTo(const ApprovalCase& c, std::ostream* os) {
  *os << c.wait_s << " s, " << (c.remember ? "remembered" : "not remembered");
}

class ClientEngineApproval : public ClientEngine,
                             public ::testing::WithParamInterface<ApprovalCase> {};

TEST_P(ClientEngineApproval, ApprovedAfterWaitingBecomesActive) {
  const ApprovalCase k = GetParam();
  start(/*auto_approve=*/false);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  kp_peer_info first;
  ASSERT_TRUE(eventually([&] { return find_peer(&first, 2); }));
  std::this_thread::sleep_for(std::chrono::seconds(k.wait_s));

  // What the phone row does: approve the phone it shows, remember it when asked.
  kp_peer_info shown;
  ASSERT_TRUE(find_peer(&shown, 2));
  EXPECT_EQ(shown.peer_id, first.peer_id) << "the pending connection was replaced";
  EXPECT_TRUE(kp_engine_approve_peer(engine_, shown.peer_id));
  if (k.remember) kp_engine_set_approved_devices(engine_, shown.device_id, 1);

  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  kp_peer_info active;
  EXPECT_TRUE(eventually([&] { return find_peer(&active, 3); }));
  EXPECT_EQ(active.peer_id, shown.peer_id);
  kp_client_stats_info s;
  kp_client_stats(c.get(), &s);
  EXPECT_EQ(s.reconnects, 0u);
}

// A wait close to the desktop's 30 s is judged in simulated time (ApprovalSim).
INSTANTIATE_TEST_SUITE_P(Waits, ClientEngineApproval,
                         ::testing::Values(ApprovalCase{4, false}, ApprovalCase{4, true}),
                         [](const auto& info) {
                           return "After" + std::to_string(info.param.wait_s) + "s" +
                                  (info.param.remember ? "Remembered" : "NotRemembered");
                         });

} // namespace
