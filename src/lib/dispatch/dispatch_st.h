// Inside a dispatcher: for the dispatch module and the publish/subscribe
// builder, which binds publishers to it.
#pragma once

#include <cstddef>

#include "lib/dispatch/dispatch_cfg_st.h"
#include "lib/dispatch/msgtypes.h"

// One channel's first-in first-out queue.
struct dqueue_t {
  msg_t *head;   // first message, or NULL
  msg_t **tail;  // the link where the next message goes
  dispatch_alertfn_t alert_fn;
  void *alert_fn_arg;  // borrowed
};

// Receiver table of one message id.
struct dtbl_entry_t {
  uint16_t n_enabled;
  channel_id_t channel;
  msg_type_id_t type;
  uint16_t n_fns;
  dispatch_rcv_t rcv[];  // n_fns receivers, in the order they were added
};

struct dispatch_t {
  size_t n_msgs;
  size_t n_queues;
  size_t n_types;
  dqueue_t *queues;              // owned; n_queues of them
  dtbl_entry_t **table;          // owned; n_msgs slots, NULL: no receivers
  dispatch_typefns_t *typefns;   // owned; n_types of them
};

// Frees payload DATA of type TYPE (which must be below d->n_types).
inline void dispatch_free_payload(const dispatch_t *d, msg_type_id_t type,
                                  msg_aux_data_t data) {
  d->typefns[type].free_fn(data);
}
