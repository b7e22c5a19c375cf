// The process-wide id spaces of the dispatcher: message, channel,
// subsystem and payload-type names become dense 16-bit ids from 0 in order
// of first use. Ids live for the whole process. Hashing uses the
// process-wide SipHash key, which must be installed first.
// Main thread only.
#pragma once

#include <cstddef>

#include "lib/dispatch/msgtypes.h"

// Does nothing: the id spaces start empty.
void dispatch_naming_init(void);

// The id of NAME, created on first use. An over-long name (more than 128
// characters) or running out of ids is fatal.
message_id_t get_message_id(const char *name);
channel_id_t get_channel_id(const char *name);
subsys_id_t get_subsys_id(const char *name);
msg_type_id_t get_msg_type_id(const char *name);

// The name of an id, or "{ID}" for an unknown one (one static buffer,
// overwritten by the next call; for log messages).
const char *get_message_id_name(message_id_t id);
const char *get_channel_id_name(channel_id_t id);
const char *get_subsys_id_name(subsys_id_t id);
const char *get_msg_type_id_name(msg_type_id_t id);

// How many ids exist in each space.
size_t get_num_message_ids(void);
size_t get_num_channel_ids(void);
size_t get_num_subsys_ids(void);
size_t get_num_msg_type_ids(void);
