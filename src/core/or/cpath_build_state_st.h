// The path plan of an origin circuit: how long it should be, what its
// hops must offer, and its chosen exit. Owned by its circuit. Main thread
// only.
//
// Not built yet: only the fields the circuit lists read; the rest of the
// plan arrives with path selection.
#pragma once

struct extend_info_t;

struct cpath_build_state_t {
  int desired_path_len;  // hops wanted
  unsigned need_uptime : 1;
  unsigned need_capacity : 1;
  unsigned is_internal : 1;
  unsigned onehop_tunnel : 1;
  extend_info_t *chosen_exit;  // owned; may be null
};
