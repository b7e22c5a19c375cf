/*
 * Turns a binding's template and a payload into a queued message, after checking the binding's ids
 * against the dispatcher's table sizes.
 */
#include "lib/pubsub/pubsub_publish.h"

#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_st.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

int pubsub_pub_(const pub_binding_t *pub, msg_aux_data_t payload) {
  dispatch_t *d = pub->dispatch_ptr;
  if (BUG(! d))
    return -1;
  const msg_t &tmpl = pub->msg_template;
  // Tested before the other ids because dispatch_free_payload below needs a valid type to free by.
  if (BUG(pub->msg_template.type >= d->n_types))
    return -1;
  if (BUG(pub->msg_template.msg >= d->n_msgs) ||
      BUG(pub->msg_template.channel >= d->n_queues)) {
    dispatch_free_payload(d, tmpl.type, payload);
    return -1;
  }
  if (!d->table[tmpl.msg]) {
    // Nobody receives it.
    dispatch_free_payload(d, tmpl.type, payload);
    return 0;
  }
  // The template is shared by later publications, so each message gets its own heap copy to carry
  // the link and payload.
  auto *m = static_cast<msg_t *>(vek_memdup(&tmpl, sizeof(tmpl)));
  m->next = nullptr;
  m->aux_data = payload;
  return dispatch_send_msg_unchecked(d, m);
}

int pubsub_pub_record(const pub_binding_t *pub, void *record) {
  msg_aux_data_t payload;
  payload.ptr = record;
  const bool has_dispatcher = pub->dispatch_ptr != nullptr;
  const int r = pubsub_pub_(pub, payload);
  if (!has_dispatcher)
    vek_free_(record);
  return r;
}

void pubsub_free_record(msg_aux_data_t payload) { vek_free_(payload.ptr); }
