// Inside a dispatcher configuration, for dispatch_new. Every list is
// indexed by id and grown with NULL slots as needed; every element is
// owned by the configuration.
#pragma once

#include "lib/dispatch/msgtypes.h"

struct smartlist_t;

// One receiver of a message.
struct dispatch_rcv_t {
  subsys_id_t sys;
  bool enabled;
  recv_fn_t fn;
};

struct dispatch_cfg_t {
  smartlist_t *type_by_msg;    // msg_type_id_t * per message id
  smartlist_t *chan_by_msg;    // channel_id_t * per message id
  smartlist_t *fns_by_type;    // dispatch_typefns_t * per type id
  smartlist_t *recv_by_msg;    // smartlist_t of dispatch_rcv_t * per message
};
