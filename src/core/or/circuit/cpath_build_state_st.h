// The path plan of an origin circuit: how long it should be, what its
// hops must offer, and its chosen exit. Zero-filled at allocation; owned
// by its circuit's build_state and freed with it. Main thread only.
#pragma once

#include <ctime>

struct extend_info_t;

struct cpath_build_state_t {
  int desired_path_len;  // hops the finished circuit has
  extend_info_t *chosen_exit;  // owned; null only while planning fails
  unsigned need_uptime : 1;     // every hop stable
  unsigned need_capacity : 1;   // every hop fast
  unsigned is_internal : 1;     // last hop chosen like a middle, not to exit
  unsigned ipv6_selftest : 1;   // tests our own IPv6 ORPort
  unsigned onehop_tunnel : 1;   // one hop to a directory or a relay
  unsigned need_multipath : 1;  // every hop supports multipath legs
  int failure_count;  // failed attempts before this one (onion services)
  time_t expiry_time;  // onion services stop retrying at this time
};
