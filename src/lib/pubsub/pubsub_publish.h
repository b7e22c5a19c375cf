// Publishing a message through a binding. A subsystem owns one binding per
// message it publishes (usually a static record); the builder fills in its
// template when the subsystem declares the message and stores the
// dispatcher in it when it is finalised. Main thread only.
#pragma once

#include "lib/dispatch/msgtypes.h"

struct pub_binding_t {
  dispatch_t *dispatch_ptr;  // borrowed; NULL until finalised, after clearing
  msg_t msg_template;        // sender, channel, message and type to send
};

// Publishes PAYLOAD through PUB: 0 when queued or (for a message nobody
// receives) freed at once. -1 with a bug report when PUB has no
// dispatcher or an unknown type (PAYLOAD stays the caller's) or an unknown
// message or channel (PAYLOAD is freed).
int pubsub_pub_(const pub_binding_t *pub, msg_aux_data_t payload);

// Payloads that are heap records (allocated with vek_malloc) of one
// message each.
// Publishes RECORD through PUB. The record is the dispatcher's in every
// case: when PUB has no dispatcher (a bug, reported) it is freed here.
// 0, or -1 as pubsub_pub_.
int pubsub_pub_record(const pub_binding_t *pub, void *record);
// The free function of heap-record payload types.
void pubsub_free_record(msg_aux_data_t payload);
