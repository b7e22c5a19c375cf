// Sending, queueing and delivering messages.
#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/dispatch/dispatch_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

bool debug_logging_wanted() { return log_message_is_interesting(LOG_DEBUG); }

// Logs "<PREFIX>: name (payload) from sender, on channel<END>" at debug.
void log_msg_debug(const dispatch_t *d, const msg_t *m, const char *what,
                   const char *end) {
  // Formatting the payload allocates a string, so that work is skipped unless debug messages are
  // wanted.
  if (!debug_logging_wanted())
    return;
  char *arg = dispatch_fmt_msg_data(d, m);
  log_debug(LD_MESG, "%s: %s (%s) from %s, on %s%s", what,
            get_message_id_name(m->msg), arg, get_subsys_id_name(m->sender),
            get_channel_id_name(m->channel), end);
  vek_free(arg);
}

// Calls every enabled receiver of M in table order.
void run_msg_cbs(const dispatch_t *d, const msg_t *m) {
  log_msg_debug(d, m, "Delivering", ":");
  const dtbl_entry_t *ent = d->table[m->msg];
  if (!ent)
    return;  // nobody receives it: it is only freed
  for (uint16_t i = 0; i < ent->n_fns; ++i) {
    const dispatch_rcv_t &rcv = ent->rcv[i];
    if (!rcv.enabled)
      continue;
    log_debug(LD_MESG, "  Delivering to %s.", get_subsys_id_name(rcv.sys));
    rcv.fn(m);
  }
}

msg_t *dequeue(dqueue_t *q) {
  msg_t *m = q->head;
  q->head = m->next;
  // When the last message leaves, tail still points at that message's own link. It must return to
  // head, or the next send would write into a freed message.
  if (!q->head)
    q->tail = &q->head;
  m->next = nullptr;
  return m;
}

}  // namespace

int dispatch_set_alert_fn(dispatch_t *d, channel_id_t chan,
                          dispatch_alertfn_t fn, void *userdata) {
  if (BUG(chan >= d->n_queues))
    return -1;
  d->queues[chan].alert_fn = fn;
  d->queues[chan].alert_fn_arg = userdata;
  return 0;
}

int dispatch_send(dispatch_t *d, subsys_id_t sender, channel_id_t channel,
                  message_id_t msg, msg_type_id_t type, msg_aux_data_t data) {
  // A null dispatcher or an unknown message id falls through, so that dispatch_send_msg reports
  // it. The test is for a table entry, not for enabled receivers: a message whose receivers are
  // all disabled is still queued, and freed by the flush.
  if (d && msg < d->n_msgs && !d->table[msg]) {
    // Nobody receives it: free the payload now instead of queueing it.
    if (BUG(type >= d->n_types))
      return -1;
    dispatch_free_payload(d, type, data);
    return 0;
  }
  auto *m = vek_new_zero<msg_t>();
  m->sender = sender;
  m->channel = channel;
  m->msg = msg;
  m->type = type;
  m->aux_data = data;
  if (dispatch_send_msg(d, m) < 0) {
    vek_free(m);  // the payload stays the caller's
    return -1;
  }
  return 0;
}

int dispatch_send_msg(dispatch_t *d, msg_t *m) {
  if (BUG(!d))
    return -1;
  if (BUG(!m))
    return -1;
  if (BUG(m->channel >= d->n_queues))
    return -1;
  if (BUG(m->msg >= d->n_msgs))
    return -1;
  // With receivers, type and channel must match the table entry. Without them there is nothing to
  // compare, but the type must still be in range because it later indexes typefns to free the
  // payload.
  if (const dtbl_entry_t *ent = d->table[m->msg]) {
    if (BUG(m->type != ent->type))
      return -1;
    if (BUG(m->channel != ent->channel))
      return -1;
  } else if (BUG(m->type >= d->n_types)) {
    return -1;
  }
  return dispatch_send_msg_unchecked(d, m);
}

int dispatch_send_msg_unchecked(dispatch_t *d, msg_t *m) {
  dqueue_t *q = &d->queues[m->channel];
  // This is read before linking, since afterwards the queue is never empty. Two sends in a row on
  // an empty channel therefore raise one alert.
  const bool was_empty = !q->head;
  m->next = nullptr;
  *q->tail = m;
  q->tail = &m->next;
  log_msg_debug(d, m, "Queued", ".");
  // The alert comes last, with the message already linked, so the alert function may flush at
  // once. That can free m, so nothing may use m after this call.
  if (was_empty)
    q->alert_fn(d, m->channel, q->alert_fn_arg);
  return 0;
}

int dispatch_flush(dispatch_t *d, channel_id_t ch, int max_msgs) {
  if (BUG(ch >= d->n_queues))
    return 0;
  dqueue_t *q = &d->queues[ch];
  // The head is read afresh each turn, so messages sent by receivers count towards max_msgs, which
  // stops receivers that keep sending from holding the loop forever. Messages left over raise no
  // new alert, because the queue is not empty; the owner has to flush again.
  for (int n_flushed = 0; n_flushed < max_msgs && q->head; ++n_flushed) {
    // The message is unlinked before its receivers run, so a receiver that sends on this channel
    // finds a consistent queue, and triggers the alert if this was the last message.
    msg_t *m = dequeue(q);
    vek_assert(m->msg < d->n_msgs);
    run_msg_cbs(d, m);
    dispatch_free_msg_(d, m);
  }
  return 0;
}

void dispatch_free_msg_(const dispatch_t *d, msg_t *m) {
  if (!m)
    return;
  if (!BUG(m->type >= d->n_types))
    dispatch_free_payload(d, m->type, m->aux_data);
  vek_free_(m);
}

char *dispatch_fmt_msg_data(const dispatch_t *d, const msg_t *m) {
  if (!m)
    return nullptr;
  // The placeholder is allocated too, so the caller can free every non-null result in the same
  // way.
  if (BUG(m->type >= d->n_types))
    return vek_strdup("<>");
  return d->typefns[m->type].fmt_fn(m->aux_data);
}
