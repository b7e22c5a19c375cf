#include "lib/dispatch/dispatch_cfg.h"

#include "lib/container/smartlist.h"
#include "lib/dispatch/dispatch_cfg_st.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The slot of ID in SL, growing SL with NULL slots to reach it.
void *&slot_of(smartlist_t *sl, unsigned id) {
  smartlist_grow(sl, size_t(id) + 1);
  return sl->list[id];
}

// Records VAL in the slot of ID: 0 when the slot was empty or already held
// an equal value, else -1.
template <typename T, typename Eq>
int set_once(smartlist_t *sl, unsigned id, const T &val, Eq eq) {
  void *&slot = slot_of(sl, id);
  if (slot)
    return eq(*static_cast<const T *>(slot), val) ? 0 : -1;
  slot = vek_memdup(&val, sizeof(val));
  return 0;
}

bool ids_eq(uint16_t a, uint16_t b) { return a == b; }

// Frees one message's receivers; a message without any has a NULL slot.
void free_recv_list(smartlist_t *rcvs) { smartlist_free_all(rcvs); }

}  // namespace

dispatch_cfg_t *dcfg_new(void) {
  auto *cfg = vek_new_zero<dispatch_cfg_t>();
  cfg->type_by_msg = smartlist_new();
  cfg->chan_by_msg = smartlist_new();
  cfg->fns_by_type = smartlist_new();
  cfg->recv_by_msg = smartlist_new();
  return cfg;
}

int dcfg_msg_set_type(dispatch_cfg_t *cfg, message_id_t msg,
                      msg_type_id_t type) {
  return set_once(cfg->type_by_msg, msg, type, ids_eq);
}

int dcfg_msg_set_chan(dispatch_cfg_t *cfg, message_id_t msg,
                      channel_id_t chan) {
  return set_once(cfg->chan_by_msg, msg, chan, ids_eq);
}

int dcfg_type_set_fns(dispatch_cfg_t *cfg, msg_type_id_t type,
                      const dispatch_typefns_t *fns) {
  return set_once(cfg->fns_by_type, type, *fns,
                  [](const dispatch_typefns_t &a, const dispatch_typefns_t &b) {
                    return a.free_fn == b.free_fn && a.fmt_fn == b.fmt_fn;
                  });
}

int dcfg_add_recv(dispatch_cfg_t *cfg, message_id_t msg, subsys_id_t sys,
                  recv_fn_t fn) {
  void *&slot = slot_of(cfg->recv_by_msg, msg);
  if (!slot)
    slot = smartlist_new();
  auto *rcv = vek_new_zero<dispatch_rcv_t>();
  rcv->sys = sys;
  rcv->enabled = true;
  rcv->fn = fn;
  smartlist_add(static_cast<smartlist_t *>(slot), rcv);
  return 0;
}

void dcfg_free_(dispatch_cfg_t *cfg) {
  if (!cfg)
    return;
  smartlist_free_all(cfg->type_by_msg);
  smartlist_free_all(cfg->chan_by_msg);
  smartlist_free_all(cfg->fns_by_type);
  smartlist_free_each(cfg->recv_by_msg, free_recv_list);
  vek_free_(cfg);
}
