// Types of the message dispatch layer: dense 16-bit ids for message,
// channel, subsystem and payload-type names, the message record, and the
// functions that receive messages and handle their payloads.
#pragma once

#include <cstdint>

using message_id_t = uint16_t;
using channel_id_t = uint16_t;
using subsys_id_t = uint16_t;
using msg_type_id_t = uint16_t;

// Never handed out as an id.
inline constexpr uint16_t ERROR_ID = 0xffff;

// A message payload: a pointer (whose ownership the type's free function
// describes), an integer or a double.
union msg_aux_data_t {
  void *ptr;
  uint64_t u64;
  double dbl;
};

// One message. While queued the dispatcher owns the record and its payload.
struct msg_t {
  msg_t *next;  // link in a channel queue
  subsys_id_t sender;
  channel_id_t channel;
  message_id_t msg;
  msg_type_id_t type;
  msg_aux_data_t aux_data;
};

// What a payload type does with its payloads: free one, and format one as
// a newly allocated text (for log messages). NULL members take the
// defaults (free nothing; "<>").
struct dispatch_typefns_t {
  void (*free_fn)(msg_aux_data_t);
  char *(*fmt_fn)(msg_aux_data_t);
};

// Receives a message; the message and its payload stay the dispatcher's.
using recv_fn_t = void (*)(const msg_t *m);

struct dispatch_t;
// Called when a message is queued on channel CHAN's empty queue.
using dispatch_alertfn_t = void (*)(dispatch_t *d, channel_id_t chan,
                                    void *arg);
