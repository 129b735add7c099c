# The peer link on the network: DTLS transport and listener, DNS-SD discovery.
add_library(kp_link_net
  dtls_transport.cpp
  dtls_listener.cpp
  discovery.cpp
)
target_link_libraries(kp_link_net PUBLIC kp_link kp_net)

orvane_test(kp_link_dtls_tests TSAN
  SOURCES tests/dtls_transport_test.cpp tests/dtls_listener_test.cpp tests/dtls_interop_test.cpp
    tests/dtls_session_test.cpp tests/dtls_forgery_test.cpp tests/address_race_test.cpp
    tests/dtls_test_util.cpp
  LIBS kp_link_net
  TIMEOUT 180)

# DNS-SD needs a real avahi-daemon; the script gives it a private network namespace and
# skips (code 77) where none can be made.
add_executable(kp_link_discovery_tests tests/discovery_test.cpp tests/dtls_test_util.cpp)
target_link_libraries(kp_link_discovery_tests PRIVATE kp_link_net GTest::gtest_main)
add_test(NAME kp_link.dnssd
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_in_mdns_namespace.sh
          $<TARGET_FILE:kp_link_discovery_tests>)
set_tests_properties(kp_link.dnssd PROPERTIES
  LABELS "tsan;mdns" TIMEOUT 300 SKIP_RETURN_CODE 77
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/discovery_tsan.supp")
add_dependencies(tsan-tests kp_link_discovery_tests)

orvane_bench(dtls_bench
  SOURCES bench/dtls_bench.cpp tests/dtls_test_util.cpp
  LIBS kp_link_net)

orvane_bench(dtls_flood_bench
  SOURCES bench/flood_bench.cpp tests/dtls_test_util.cpp
  LIBS kp_link_net)
