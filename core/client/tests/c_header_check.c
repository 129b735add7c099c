/* Compiled as C: the interface header must stay plain C. */
#include "core/client/kp_client.h"

int kp_client_c_header_check(void) {
  kp_client_stats_info s;
  kp_client_stats(0, &s);
  return kp_client_state(0) + kp_browser_version(0, 0) + (int)sizeof(s);
}
