/*
 * Tests the engine's C interface, first with no engine running and then on a running one. With a
 * null handle, each entry point returns its empty value and writes nothing. kp_engine_start
 * refuses bad configurations in a fixed order, giving both a text and a reason code, before any
 * audio device is touched, and it cuts and terminates the error text to the size given. An engine
 * built from test parts over simulated pipes and a manual tick is then driven with simulated
 * phones. Those runs check names, status, restart, the phone cap against the mixer's slots, peer
 * snapshots, the approved-device list, the device list and the room check's results.
 */
#include "core/engine/desktop_name.h"
#include "core/engine/kp_engine.h"
#include "core/engine/kp_engine_internal.h"
#include "core/engine/tests/engine_test_support.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using kp::test::device_id;

// Every call gets a null engine. Start still fills the error text and reports a missing
// configuration even though a configuration is passed, so the null engine is what it reports.
TEST(EngineCApi, NullHandleIsHarmless) {
  char err[32];
  std::memset(err, 'x', sizeof err);
  kp_engine_config cfg{};
  EXPECT_EQ(kp_engine_start(nullptr, &cfg, err, sizeof err), -1);
  EXPECT_STREQ(err, "missing configuration");
  EXPECT_EQ(kp_engine_start_failure(nullptr), uint32_t{KP_START_MISSING_CONFIGURATION});
  kp_engine_destroy(nullptr);
  kp_engine_stop(nullptr);
  EXPECT_FALSE(kp_engine_is_running(nullptr));
  EXPECT_STREQ(kp_engine_name(nullptr), "");
  EXPECT_EQ(kp_engine_port(nullptr), 0);
  EXPECT_EQ(kp_engine_refresh_peers(nullptr), 0u);
  kp_peer_info info;
  EXPECT_FALSE(kp_engine_peer_info(nullptr, 0, &info));
  kp_status_info status;
  // Filled with 0xab so the byte-by-byte check below proves a null engine writes nothing through
  // the out pointer.
  std::memset(&status, 0xab, sizeof status);
  kp_engine_status(nullptr, &status);
  for (size_t i = 0; i < sizeof status; ++i)
    ASSERT_EQ(reinterpret_cast<unsigned char*>(&status)[i], 0xab);
  kp_engine_set_max_phones(nullptr, 3);
  kp_engine_set_auto_approve(nullptr, true);
  kp_engine_set_recording_notice(nullptr, true);
  EXPECT_FALSE(kp_engine_approve_peer(nullptr, 1));
  EXPECT_FALSE(kp_engine_reject_peer(nullptr, 1));
  EXPECT_FALSE(kp_engine_set_peer_gain(nullptr, 1, 1.0f));
  EXPECT_FALSE(kp_engine_set_peer_muted(nullptr, 1, true));
  EXPECT_FALSE(kp_engine_set_peer_room_group(nullptr, 1, 1));
  EXPECT_FALSE(kp_engine_start_room_check(nullptr));
  EXPECT_FALSE(kp_engine_room_check_running(nullptr));
  kp_room_check rc[2];
  EXPECT_EQ(kp_engine_room_check_results(nullptr, rc, 2), 0u);
  kp_engine_set_mix_gain(nullptr, 1.0f);
  // One 32-byte device id, since the count of 1 covers exactly this array.
  uint8_t id[32] = {};
  kp_engine_set_approved_devices(nullptr, id, 1);
}

// One refused start: `config` decides whether a configuration is passed at all, and a key_len of 0
// passes no key pointer.
struct StartCase {
  const char* what;
  bool config;
  const char* speaker;
  const char* mic;
  size_t key_len;
  const char* expected;
  uint32_t reason;
};

// The cases share one engine and follow the order in which start checks: configuration, then key
// length, then both pipes chosen, then distinct pipes. The "15-byte key" case also has no pipes
// yet reports the key, so the key is checked before the pipes; 16 bytes passes the key check.
TEST(EngineCApi, StartChecksInOrderAndTouchNoDeviceBeforeTheSearch) {
  const uint8_t key[32] = {1};
  const StartCase cases[] = {
      {"no config", false, "a", "b", 16, "missing configuration", KP_START_MISSING_CONFIGURATION},
      {"no key", true, "a", "b", 0, "a pairing key of at least 16 bytes is required",
       KP_START_SHORT_KEY},
      {"15-byte key", true, nullptr, nullptr, 15, "a pairing key of at least 16 bytes is required",
       KP_START_SHORT_KEY},
      {"no speaker", true, nullptr, "b", 16,
       "both a speaker pipe and a microphone pipe must be chosen", KP_START_PIPES_NOT_CHOSEN},
      {"no mic", true, "a", nullptr, 32, "both a speaker pipe and a microphone pipe must be chosen",
       KP_START_PIPES_NOT_CHOSEN},
      {"same pipe", true, "same", "same", 16,
       "The speaker and microphone devices must be different. One virtual device is a single "
       "loopback pipe and cannot serve as both.",
       KP_START_SAME_DEVICE},
  };
  kp_engine* e = kp_engine_create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kp_engine_config cfg{};
    cfg.speaker_uid = c.speaker;
    cfg.mic_uid = c.mic;
    // A zero length passes a null pointer, so "no key" means no key at all rather than a real key
    // with length 0.
    cfg.pairing_key = c.key_len ? key : nullptr;
    cfg.pairing_key_len = c.key_len;
    char err[512];
    // After the 'x' fill, err[511] must read '\0', so start writes the buffer's last byte as well
    // as the short text and its terminator.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(kp_engine_start(e, c.config ? &cfg : nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, c.expected);
    EXPECT_EQ(kp_engine_start_failure(e), c.reason);
    EXPECT_EQ(err[511], '\0');
    EXPECT_FALSE(kp_engine_is_running(e));
  }
  // None of these reached the audio devices (the stand-in server starts on first use).
  EXPECT_FALSE(hal::server_running());
  kp_engine_destroy(e);
}

// Size 0 leaves the buffer alone, and size 1 holds only the terminator. Size 8 keeps the first 7
// characters of "missing configuration" and then the terminator. A null buffer with a nonzero size
// still just returns -1.
TEST(EngineCApi, ErrorBufferIsCutAndTerminated) {
  char err[16];
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(kp_engine_start(nullptr, nullptr, err, 0), -1);
  EXPECT_EQ(err[0], 'x'); // size 0: untouched
  EXPECT_EQ(kp_engine_start(nullptr, nullptr, err, 1), -1);
  EXPECT_EQ(err[0], '\0');
  EXPECT_EQ(err[1], 'x');
  EXPECT_EQ(kp_engine_start(nullptr, nullptr, err, 8), -1);
  EXPECT_STREQ(err, "missing");
  EXPECT_EQ(kp_engine_start(nullptr, nullptr, nullptr, 8), -1);
}

// The clock and simulated pipes are members, so they exist before SetUp creates the engine and
// outlive TearDown's destroy.
class EngineCApiRunning : public ::testing::Test {
protected:
  void SetUp() override { e = kp_engine_create_with(kp::test_parts(ticker)); }
  void TearDown() override { kp_engine_destroy(e); }

  // Uses the simulated pipes' UIDs, a 16-byte key (the shortest start accepts) and auto approval.
  // A null err sends the text to a local buffer.
  int start(uint32_t max_phones, const char* name = nullptr, char* err = nullptr) {
    kp_engine_config cfg{};
    cfg.speaker_uid = "test.speaker";
    cfg.mic_uid = "test.mic";
    cfg.pairing_key = key.data();
    cfg.pairing_key_len = 16;
    cfg.max_phones = max_phones;
    cfg.auto_approve = 1;
    cfg.name = name;
    char local[512];
    return kp_engine_start(e, &cfg, err ? err : local, 512);
  }

  kp::testing::ManualClock clock{1'000'000'000};
  kp::test::SimulatedPipes pipes{hal::ClockKind::Manual};
  std::vector<uint8_t> key = kp::test::test_key();
  std::shared_ptr<kp::ManualTick> ticker = std::make_shared<kp::ManualTick>();
  kp_engine* e = nullptr;
};

// An empty name takes the derived desktop name, and a max_phones of 0 reads back as 4. A second
// start while running is refused and leaves the engine running.
TEST_F(EngineCApiRunning, StartNameStatusAndRestart) {
  ASSERT_EQ(start(0, ""), 0); // empty name: the derived one
  EXPECT_TRUE(kp_engine_is_running(e));
  const std::string name = kp_engine_name(e);
  EXPECT_EQ(name, kp::derived_desktop_name());
  kp_status_info st;
  kp_engine_status(e, &st);
  EXPECT_EQ(st.running, 1);
  EXPECT_EQ(st.max_phones, 4u); // 0 means 4
  EXPECT_EQ(st.active_phones, 0u);

  char err[512];
  EXPECT_EQ(start(4, nullptr, err), -1);
  EXPECT_STREQ(err, "the engine is already running");
  EXPECT_TRUE(kp_engine_is_running(e));

  kp_engine_stop(e);
  EXPECT_FALSE(kp_engine_is_running(e));
  // Stopping keeps the last run's name readable until a restart with "meeting-room" replaces it.
  EXPECT_EQ(std::string(kp_engine_name(e)), name);
  ASSERT_EQ(start(4, "meeting-room"), 0);
  EXPECT_STREQ(kp_engine_name(e), "meeting-room");
}

// What the devices and the port refuse keeps its reason beside the text; a start that works
// clears it.
TEST(EngineCApiReasons, EachDeviceAndPortFailureKeepsItsReason) {
  kp::testing::ManualClock clock;
  kp::test::SimulatedPipes pipes{hal::ClockKind::Manual};
  const int holder = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int off = 0;
  // With IPV6_V6ONLY cleared, this socket's binding covers IPv4 as well, so the port is held under
  // both families.
  ASSERT_EQ(::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &size), 0);
  // Port 0 let the system choose a free port; getsockname reads which one, and it becomes the port
  // the engine is refused.
  const uint16_t taken = ntohs(at.sin6_port);

  const std::vector<uint8_t> key = kp::test::test_key();
  const struct {
    const char* speaker;
    const char* mic;
    const char* room;
    uint16_t port;
    uint32_t reason;
  } cases[] = {
      {"no.such.speaker", "test.mic", nullptr, 0, KP_START_SPEAKER_MISSING},
      {"test.speaker", "no.such.mic", nullptr, 0, KP_START_MIC_MISSING},
      {"test.speaker", "test.mic", "no.such.room", 0, KP_START_ROOM_MISSING},
      {"test.speaker", "test.mic", nullptr, taken, KP_START_PORT_TAKEN},
      {"test.speaker", "test.mic", nullptr, 0, KP_START_OK},
  };
  // The real listener, for the port another socket holds.
  kp_engine* e = kp_engine_create_with(
      kp::test_parts(std::make_shared<kp::ManualTick>(), kp::default_tick_helpers(), true));
  // Each failing start leaves the engine stopped for the next case. The last case starts, and
  // start_failure then reads KP_START_OK, so a working start clears the reason kept from the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    kp_engine_config cfg{};
    cfg.speaker_uid = c.speaker;
    cfg.mic_uid = c.mic;
    cfg.room_uid = c.room;
    cfg.port = c.port;
    cfg.pairing_key = key.data();
    cfg.pairing_key_len = key.size();
    char err[512] = {};
    EXPECT_EQ(kp_engine_start(e, &cfg, err, sizeof err), c.reason == KP_START_OK ? 0 : -1) << err;
    EXPECT_EQ(kp_engine_start_failure(e), c.reason) << err;
  }
  ::close(holder);
  kp_engine_destroy(e);
}

// More phones than the mixer has slots is refused at the start; a streaming cap set later is
// kept as given, and the slots still bound the phones connected at once.
TEST(EngineCApiLimits, PhoneLimitAboveTheMixersSlotsIsRefusedAtTheStart) {
  kp::testing::ManualClock clock;
  kp::test::SimulatedPipes pipes{hal::ClockKind::Manual};
  kp_engine* e = kp_engine_create_with(kp::test_parts(std::make_shared<kp::ManualTick>()));
  const auto key = kp::test::test_key();
  kp_engine_config cfg{};
  cfg.speaker_uid = "test.speaker";
  cfg.mic_uid = "test.mic";
  cfg.pairing_key = key.data();
  cfg.pairing_key_len = key.size();
  char err[512];
  // 33 is one past the mixer's 32 slots; both values are refused with the same text and leave the
  // engine stopped.
  for (const uint32_t refused : {33u, 1000u}) {
    cfg.max_phones = refused;
    EXPECT_EQ(kp_engine_start(e, &cfg, err, sizeof err), -1) << refused;
    EXPECT_STREQ(err, "max_peers must be 0 to 32 (the mixer's slots)");
    EXPECT_FALSE(kp_engine_is_running(e));
  }
  cfg.max_phones = 32;
  ASSERT_EQ(kp_engine_start(e, &cfg, err, sizeof err), 0) << err;
  kp_status_info st;
  kp_engine_status(e, &st);
  EXPECT_EQ(st.max_phones, 32u);
  // A cap set after the start is not clamped: status reads 300 back even though only 32 slots
  // exist.
  kp_engine_set_max_phones(e, 300);
  kp_engine_status(e, &st);
  EXPECT_EQ(st.max_phones, 300u);
  // 32 phones fit, the 33rd finds no slot.
  std::vector<std::unique_ptr<kp::test::SimPhone>> phones;
  // For i from 0 to 31, add_peer succeeds; at i = 32 every slot is taken, so it fails despite the
  // cap of 300.
  for (int i = 0; i < 33; ++i) {
    phones.push_back(std::make_unique<kp::test::SimPhone>(i + 1, device_id(uint8_t(i + 1))));
    EXPECT_EQ(kp_engine_core(e)->add_peer(phones.back()->desktop_end()), i < 32) << i;
  }
  kp_engine_destroy(e);
}

TEST_F(EngineCApiRunning, PeerRecordsAndAllowlist) {
  ASSERT_EQ(start(4), 0);
  // A null out pointer is refused even before any refresh.
  EXPECT_FALSE(kp_engine_peer_info(e, 0, nullptr));
  kp_peer_info info;
  EXPECT_FALSE(kp_engine_peer_info(e, 0, &info)); // no refresh yet

  // 64 characters, so the record's name is cut to 63 with room left for the terminator.
  const std::string long_name(64, 'n');
  kp::test::SimPhone phone(3, device_id(0x42), long_name);
  ASSERT_TRUE(kp_engine_core(e)->add_peer(phone.desktop_end()));
  // The hello and two pumps of the link bring the phone to where the refresh counts it as one
  // peer.
  phone.hello();
  phone.pump();
  phone.pump();
  ASSERT_EQ(kp_engine_refresh_peers(e), 1u);
  // Index 1 is past the single record the refresh took.
  EXPECT_FALSE(kp_engine_peer_info(e, 1, &info));
  ASSERT_TRUE(kp_engine_peer_info(e, 0, &info));
  EXPECT_EQ(info.peer_id, 1u);
  EXPECT_EQ(std::strlen(info.name), 63u);
  EXPECT_EQ(info.device_id[0], 0x42);
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(info.approved, 1);
  EXPECT_FLOAT_EQ(info.gain, 1.0f);
  EXPECT_FLOAT_EQ(info.battery, -1.0f);
  EXPECT_EQ(info.same_room, 0);

  kp_status_info st;
  kp_engine_status(e, &st);
  EXPECT_EQ(st.active_phones, 1u);

  // The snapshot holds until the next refresh, whatever happens to the phones.
  phone.disconnect();
  // A tick lets the engine see the disconnect. The old record is still returned until
  // refresh_peers rebuilds the snapshot with 0 peers.
  ticker->step();
  EXPECT_TRUE(kp_engine_peer_info(e, 0, &info));
  EXPECT_EQ(kp_engine_refresh_peers(e), 0u);
  EXPECT_FALSE(kp_engine_peer_info(e, 0, &info));

  // Two 32-byte ids, one all 0x11 and one all 0x22. Each call replaces the whole list, a null list
  // with a nonzero count changes nothing, and a null list with count 0 empties it.
  uint8_t ids[64];
  std::memset(ids, 0x11, 32);
  std::memset(ids + 32, 0x22, 32);
  kp_engine_set_approved_devices(e, ids, 2);
  EXPECT_TRUE(kp_engine_core(e)->is_approved_device(ids + 32));
  kp_engine_set_approved_devices(e, nullptr, 2); // no list: nothing changes
  EXPECT_TRUE(kp_engine_core(e)->is_approved_device(ids));
  kp_engine_set_approved_devices(e, ids + 32, 1); // replaced, not merged
  EXPECT_FALSE(kp_engine_core(e)->is_approved_device(ids));
  kp_engine_set_approved_devices(e, nullptr, 0);
  EXPECT_FALSE(kp_engine_core(e)->is_approved_device(ids + 32));
}

TEST(EngineDeviceList, RecordsAreCutCountedAndInSystemOrder) {
  kp::test::SimulatedPipes pipes{hal::ClockKind::Manual};
  // Three extra devices: one whose UID and name are longer than the record fields, one with no
  // name, and one with no UID.
  hal::SimulatedDevice long_uid;
  long_uid.uid = std::string(200, 'u');
  long_uid.name = std::string(150, 'm');
  long_uid.output_channels = 4;
  hal::add_simulated_device(long_uid);
  hal::SimulatedDevice nameless;
  nameless.uid = "nameless";
  nameless.name = std::nullopt;
  nameless.input_channels = 1;
  nameless.output_channels = 0;
  hal::add_simulated_device(nameless);
  hal::SimulatedDevice no_uid;
  no_uid.uid = std::nullopt;
  hal::add_simulated_device(no_uid);

  kp_audio_device list[8];
  std::memset(list, 0xcc, sizeof list);
  // A null list or a capacity of 0 returns 0 and writes nothing; the first byte is still 0xcc.
  EXPECT_EQ(kp_list_audio_devices(nullptr, 8), 0u);
  EXPECT_EQ(kp_list_audio_devices(list, 0), 0u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(list)[0], 0xcc);

  // In the order added: the two test pipes, then the long one, then the nameless one. The device
  // with no UID is left out, so 4 of 5 are listed.
  ASSERT_EQ(kp_list_audio_devices(list, 8), 4u); // the device without a UID is skipped
  EXPECT_STREQ(list[0].uid, "test.speaker");
  EXPECT_STREQ(list[0].name, "Test Speaker Pipe");
  EXPECT_EQ(list[0].in_channels, 2u);
  EXPECT_EQ(list[0].out_channels, 2u);
  // A 200-character UID and 150-character name both come back as 127 characters.
  EXPECT_EQ(std::strlen(list[2].uid), 127u);
  EXPECT_EQ(std::strlen(list[2].name), 127u);
  EXPECT_EQ(list[2].in_channels, 0u);
  EXPECT_EQ(list[2].out_channels, 4u);
  EXPECT_STREQ(list[3].uid, "nameless");
  EXPECT_STREQ(list[3].name, "");
  EXPECT_EQ(list[3].in_channels, 1u);
  EXPECT_EQ(list[3].out_channels, 0u);
  // A cut UID does not find the device.
  EXPECT_EQ(kp::find_audio_device_by_uid(list[2].uid), 0u);

  // Capacity 2 returns the first two devices and leaves list[2] untouched.
  std::memset(list, 0xcc, sizeof list);
  ASSERT_EQ(kp_list_audio_devices(list, 2), 2u);
  EXPECT_STREQ(list[1].uid, "test.mic");
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&list[2])[0], 0xcc);
}

} // namespace

namespace {

TEST(EngineCApiRoomCheck, FirstFourSlottedPhonesAndTheCallersCapacity) {
  kp::testing::ManualClock clock;
  kp::test::SimulatedPipes pipes{hal::ClockKind::Manual, true};
  kp_engine* e = kp_engine_create_with(kp::test_parts(std::make_shared<kp::ManualTick>()));
  const auto key = kp::test::test_key();
  kp_engine_config cfg{};
  cfg.speaker_uid = "test.speaker";
  cfg.mic_uid = "test.mic";
  cfg.pairing_key = key.data();
  cfg.pairing_key_len = key.size();
  cfg.max_phones = 8;
  cfg.auto_approve = 1;
  char err[512];
  ASSERT_EQ(kp_engine_start(e, &cfg, err, sizeof err), 0) << err;
  // Stopped, then started again with a room output so the check can run.
  EXPECT_FALSE(kp_engine_start_room_check(e)); // no room output
  EXPECT_FALSE(kp_engine_room_check_running(e));
  kp_engine_stop(e);

  cfg.room_uid = "test.room";
  ASSERT_EQ(kp_engine_start(e, &cfg, err, sizeof err), 0) << err;
  std::vector<std::unique_ptr<kp::test::SimPhone>> phones;
  // Five phones under a cap of 8, each given a hello and one pump of its link.
  for (int i = 0; i < 5; ++i) {
    phones.push_back(std::make_unique<kp::test::SimPhone>(i + 1, device_id(uint8_t(i + 1)),
                                                          "P" + std::to_string(i)));
    ASSERT_TRUE(kp_engine_core(e)->add_peer(phones.back()->desktop_end()));
    phones.back()->hello();
    phones.back()->pump();
  }
  ASSERT_TRUE(kp_engine_start_room_check(e));
  EXPECT_TRUE(kp_engine_room_check_running(e)); // nothing has come back yet
  kp_room_check out[8] = {};
  // A capacity of 0 or a null array yields no results.
  EXPECT_EQ(kp_engine_room_check_results(e, out, 0), 0u);
  EXPECT_EQ(kp_engine_room_check_results(e, nullptr, 8), 0u);
  // Capacity 2 gives the first two in peer order, so out[1] is peer 2, named "P1".
  ASSERT_EQ(kp_engine_room_check_results(e, out, 2), 2u);
  EXPECT_EQ(out[1].peer_id, 2u);
  EXPECT_STREQ(out[1].name, "P1");
  // Even with room for 8, only 4 come back: the check covers the first four phones holding mixer
  // slots, and the fifth phone is not in it.
  ASSERT_EQ(kp_engine_room_check_results(e, out, 8), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i].peer_id, uint32_t(i + 1));
    EXPECT_FALSE(out[i].heard); // captured nothing
  }
  kp_engine_destroy(e);
}

} // namespace
