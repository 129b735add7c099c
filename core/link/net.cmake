# The peer link on the network: DTLS transport and listener, DNS-SD discovery.
add_library(kp_link_net
  dtls_transport.cpp
  dtls_listener.cpp
  discovery.cpp
)
target_link_libraries(kp_link_net PUBLIC kp_link kp_net)

orvane_test(kp_link_dtls_tests TSAN
  SOURCES tests/dtls_transport_test.cpp tests/dtls_listener_test.cpp tests/dtls_interop_test.cpp
    tests/dtls_test_util.cpp
  LIBS kp_link_net
  TIMEOUT 180)

# DNS-SD needs a real avahi-daemon; the script gives it a private network namespace.
if(FALSE)
orvane_test(kp_link_discovery_tests TSAN
  SOURCES tests/discovery_test.cpp
  LIBS kp_link_net
  LABELS mdns)
endif()
