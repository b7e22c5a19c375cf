// Building a dispatcher from its configuration, and freeing it.
#include <algorithm>
#include <cstddef>

#include "lib/container/smartlist.h"
#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_cfg.h"
#include "lib/dispatch/dispatch_st.h"
#include "lib/malloc/malloc.h"

namespace {

void type_free_nothing(msg_aux_data_t) {}
char *type_fmt_default(msg_aux_data_t) { return vek_strdup("<>"); }
void alert_fn_nop(dispatch_t *, channel_id_t, void *) {}

// The largest id stored in the slots of SL (pointers to 16-bit ids), or
// -1 when no slot is set.
int max_id_in(const smartlist_t *sl) {
  int best = -1;
  for (int i = 0; i < smartlist_len(sl); ++i) {
    if (auto *id = static_cast<const uint16_t *>(smartlist_get(sl, i)))
      best = std::max(best, int(*id));
  }
  return best;
}

// The id stored in slot I of SL, or 0 when there is none.
uint16_t id_at(const smartlist_t *sl, size_t i) {
  // A list reaches only as far as the highest id recorded in it, so an index past its end means
  // "not set", just like a null slot.
  if (i >= size_t(smartlist_len(sl)))
    return 0;
  auto *id = static_cast<const uint16_t *>(smartlist_get(sl, int(i)));
  return id ? *id : 0;
}

dtbl_entry_t *table_entry_new(const dispatch_cfg_t *cfg, size_t msg,
                              const smartlist_t *rcvs) {
  const int n = smartlist_len(rcvs);
  // The receivers sit in the same block as the entry, which is why dispatch_free_ releases each
  // entry with a single free.
  auto *ent = static_cast<dtbl_entry_t *>(vek_malloc_zero(
      offsetof(dtbl_entry_t, rcv) + size_t(n) * sizeof(dispatch_rcv_t)));
  ent->n_fns = uint16_t(n);
  for (int i = 0; i < n; ++i) {
    ent->rcv[i] = *static_cast<const dispatch_rcv_t *>(smartlist_get(rcvs, i));
    if (ent->rcv[i].enabled)
      ++ent->n_enabled;
  }
  // An unset type or channel becomes 0, which is in range because dispatch_new makes at least one
  // type and two queues.
  ent->type = id_at(cfg->type_by_msg, msg);
  ent->channel = id_at(cfg->chan_by_msg, msg);
  return ent;
}

void fill_typefns(dispatch_t *d, const dispatch_cfg_t *cfg) {
  for (size_t i = 0; i < d->n_types; ++i) {
    dispatch_typefns_t &fns = d->typefns[i];
    // Defaults go in first and each function is replaced on its own, so a type may supply just one
    // of the two.
    fns = {type_free_nothing, type_fmt_default};
    if (i >= size_t(smartlist_len(cfg->fns_by_type)))
      continue;
    auto *set = static_cast<const dispatch_typefns_t *>(
        smartlist_get(cfg->fns_by_type, int(i)));
    if (set && set->free_fn)
      fns.free_fn = set->free_fn;
    if (set && set->fmt_fn)
      fns.fmt_fn = set->fmt_fn;
  }
}

}  // namespace

dispatch_t *dispatch_new(const dispatch_cfg_t *cfg) {
  auto *d = vek_new_zero<dispatch_t>();
  // The list lengths already exceed the highest message id by one, so the extra 1 leaves a spare
  // slot with no receivers.
  d->n_msgs = size_t(std::max(smartlist_len(cfg->type_by_msg),
                              smartlist_len(cfg->recv_by_msg))) + 1;
  // Here the ids are the stored values, not the slots. A highest channel of 3 gives 4 queues; none
  // at all, or only channel 0, gives 2.
  d->n_queues = size_t(std::max(1, max_id_in(cfg->chan_by_msg))) + 1;
  // Types can be named by messages without having functions. If messages use types up to 4 and the
  // function list has length 3, this gives max(4, 3) + 1 = 5.
  d->n_types = size_t(std::max(max_id_in(cfg->type_by_msg),
                               smartlist_len(cfg->fns_by_type))) + 1;

  d->typefns = static_cast<dispatch_typefns_t *>(
      vek_calloc(d->n_types, sizeof(dispatch_typefns_t)));
  fill_typefns(d, cfg);

  d->queues = static_cast<dqueue_t *>(vek_calloc(d->n_queues, sizeof(dqueue_t)));
  for (size_t i = 0; i < d->n_queues; ++i) {
    // An empty queue's tail points at its own head, so the first send sets head without a special
    // case. It also means the array must not be moved afterwards.
    d->queues[i].tail = &d->queues[i].head;
    d->queues[i].alert_fn = alert_fn_nop;
  }

  d->table = static_cast<dtbl_entry_t **>(
      vek_calloc(d->n_msgs, sizeof(dtbl_entry_t *)));
  // Messages without a receiver list keep the null slot from the zeroed allocation, which
  // dispatch_send and run_msg_cbs take as "nobody receives it".
  for (int i = 0; i < smartlist_len(cfg->recv_by_msg); ++i) {
    if (auto *rcvs = static_cast<const smartlist_t *>(
            smartlist_get(cfg->recv_by_msg, i)))
      d->table[i] = table_entry_new(cfg, size_t(i), rcvs);
  }
  return d;
}

void dispatch_free_(dispatch_t *d) {
  if (!d)
    return;
  // Queued messages go first, because freeing their payloads still needs typefns.
  for (size_t i = 0; i < d->n_queues; ++i) {
    msg_t *m = d->queues[i].head;
    while (m) {
      msg_t *next = m->next;
      dispatch_free_msg_(d, m);
      m = next;
    }
  }
  for (size_t i = 0; i < d->n_msgs; ++i)
    vek_free(d->table[i]);
  vek_free(d->table);
  vek_free(d->queues);
  vek_free(d->typefns);
  vek_free_(d);
}
