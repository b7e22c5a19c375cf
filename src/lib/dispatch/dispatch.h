// The message dispatcher: messages are queued per channel and delivered,
// when the channel is flushed, to every enabled receiver of their message
// id; the payload is then freed with its type's free function. A channel's
// alert function runs when a message lands on its empty queue, so that the
// owner (the main loop) can decide when to flush.
//
// Ownership: the dispatcher owns queued messages and their payloads. A
// message that dispatch_send_msg refuses (result -1) stays the caller's.
// Main thread only; receivers and alert functions may send more messages.
#pragma once

#include "lib/dispatch/msgtypes.h"

struct dispatch_cfg_t;

// A dispatcher built from CFG, which stays the caller's.
dispatch_t *dispatch_new(const dispatch_cfg_t *cfg);
// Frees queued messages (payloads through their type), tables and D.
void dispatch_free_(dispatch_t *d);  // accepts NULL
inline void dispatch_free(dispatch_t *&d) {
  dispatch_free_(d);
  d = nullptr;
}

// Sets the alert function of channel CHAN: 0, or -1 (with a bug report)
// for a channel the dispatcher does not have.
int dispatch_set_alert_fn(dispatch_t *d, channel_id_t chan,
                          dispatch_alertfn_t fn, void *userdata);

// Sends a message carrying DATA. A message without receivers has its
// payload freed at once (result 0). -1 (bug report) for ids the dispatcher
// does not have; DATA then stays the caller's.
int dispatch_send(dispatch_t *d, subsys_id_t sender, channel_id_t channel,
                  message_id_t msg, msg_type_id_t type, msg_aux_data_t data);
// Queues M (allocated with vek_malloc) after checking it against the
// dispatcher: 0 (M is the dispatcher's), or -1 with a bug report (M stays
// the caller's).
int dispatch_send_msg(dispatch_t *d, msg_t *m);
// Queues M without checks. Returns 0.
int dispatch_send_msg_unchecked(dispatch_t *d, msg_t *m);

// Delivers up to MAX_MSGS messages of channel CH, including messages that
// receivers queue on CH meanwhile. Returns 0.
int dispatch_flush(dispatch_t *d, channel_id_t ch, int max_msgs);

// Frees M's payload through its type's free function, then M.
void dispatch_free_msg_(const dispatch_t *d, msg_t *m);  // accepts NULL
inline void dispatch_free_msg(const dispatch_t *d, msg_t *&m) {
  dispatch_free_msg_(d, m);
  m = nullptr;
}
// M's payload as newly allocated text; NULL for a NULL message.
char *dispatch_fmt_msg_data(const dispatch_t *d, const msg_t *m);
