// The builder, its connectors, the declarations and finalising.
#include "lib/pubsub/pubsub_builder.h"

#include <initializer_list>

#include "lib/container/smartlist.h"
#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_cfg.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/pubsub/pubsub_builder_st.h"
#include "lib/pubsub/pubsub_publish.h"

namespace {

// Allocates both lists up front, so declaring code can append to either without a null check.
pubsub_items_t *pubsub_items_new() {
  auto *items = vek_new_zero<pubsub_items_t>();
  items->items = smartlist_new();
  items->type_items = smartlist_new();
  return items;
}

// Records MSG's type and channel; a conflict counts an error.
int record_msg(pubsub_builder_t *builder, const pubsub_cfg_t *cfg) {
  // The || stops at the first refusal, so a type conflict leaves the channel unrecorded and one
  // declaration adds at most one to n_errors.
  if (dcfg_msg_set_type(builder->cfg, cfg->msg, cfg->type) < 0 ||
      dcfg_msg_set_chan(builder->cfg, cfg->msg, cfg->channel) < 0) {
    ++builder->n_errors;
    return -1;
  }
  return 0;
}

// Files the declaration before the caller runs record_msg, so a conflicting one is still owned by
// the list and still seen by pubsub_builder_check. FILE is kept as a bare pointer and must stay
// valid as long as the declaration.
pubsub_cfg_t *add_decl(pubsub_connector_t *con, bool is_publish,
                       channel_id_t channel, message_id_t msg,
                       msg_type_id_t type, uint32_t flags, const char *file,
                       unsigned line) {
  auto *cfg = vek_new_zero<pubsub_cfg_t>();
  cfg->is_publish = is_publish;
  cfg->subsys = con->subsys_id;
  cfg->channel = channel;
  cfg->msg = msg;
  cfg->type = type;
  cfg->flags = flags;
  cfg->added_by_file = file;
  cfg->added_by_line = line;
  smartlist_add(con->builder->items->items, cfg);
  return cfg;
}

// Serves both directions: finalising passes the new dispatcher, pubsub_items_clear_bindings passes
// null. It writes through borrowed pointers, so the bindings must still exist at either call.
void bind_publishers(const pubsub_items_t *items, dispatch_t *d) {
  for (int i = 0; i < smartlist_len(items->items); ++i) {
    auto *cfg = static_cast<pubsub_cfg_t *>(smartlist_get(items->items, i));
    if (cfg->is_publish && cfg->pub_binding)
      cfg->pub_binding->dispatch_ptr = d;
  }
}

}  // namespace

pubsub_builder_t *pubsub_builder_new(void) {
  dispatch_naming_init();
  auto *builder = vek_new_zero<pubsub_builder_t>();
  builder->items = pubsub_items_new();
  builder->cfg = dcfg_new();
  return builder;
}

void pubsub_builder_free_(pubsub_builder_t *builder) {
  if (!builder)
    return;
  // After a successful finalise with ITEMS_OUT this pointer is null, which pubsub_items_free
  // accepts.
  pubsub_items_free(builder->items);
  dcfg_free(builder->cfg);
  vek_free_(builder);
}

pubsub_connector_t *pubsub_connector_for_subsystem(pubsub_builder_t *builder,
                                                   subsys_id_t subsys) {
  vek_assert(builder);
  // Balanced by pubsub_connector_free_; pubsub_builder_finalize expects the count to be back at
  // zero.
  ++builder->n_connectors;
  auto *con = vek_new_zero<pubsub_connector_t>();
  con->builder = builder;
  con->subsys_id = subsys;
  return con;
}

void pubsub_connector_free_(pubsub_connector_t *con) {
  if (!con)
    return;
  // Freeing a connector writes to its builder, which is why the builder has to live longer.
  if (con->builder) {
    --con->builder->n_connectors;
    vek_assert(con->builder->n_connectors >= 0);
  }
  vek_free_(con);
}

int pubsub_add_pub_(pubsub_connector_t *con, pub_binding_t *pub,
                    channel_id_t channel, message_id_t msg,
                    msg_type_id_t type, uint32_t flags, const char *file,
                    unsigned line) {
  pubsub_cfg_t *cfg =
      add_decl(con, true, channel, msg, type, flags, file, line);
  // Remembered so that bind_publishers can reach the binding later. The binding is then zeroed,
  // which leaves its dispatcher null until finalising, and the template is filled in even if
  // record_msg goes on to report a conflict.
  cfg->pub_binding = pub;
  *pub = pub_binding_t{};
  pub->msg_template.sender = con->subsys_id;
  pub->msg_template.channel = channel;
  pub->msg_template.msg = msg;
  pub->msg_template.type = type;
  return record_msg(con->builder, cfg);
}

int pubsub_add_sub_(pubsub_connector_t *con, recv_fn_t recv_fn,
                    channel_id_t channel, message_id_t msg,
                    msg_type_id_t type, uint32_t flags, const char *file,
                    unsigned line) {
  pubsub_cfg_t *cfg =
      add_decl(con, false, channel, msg, type, flags, file, line);
  cfg->recv_fn = recv_fn;
  // On a conflict the receiver is not registered, though the declaration stays filed.
  if (record_msg(con->builder, cfg) < 0)
    return -1;
  // A stub gets no receiver but remains in the items, so it still counts as a subscriber when the
  // graph is checked.
  if (!(flags & DISP_FLAG_STUB))
    dcfg_add_recv(con->builder->cfg, msg, con->subsys_id, recv_fn);
  return 0;
}

int pubsub_connector_register_type_(pubsub_connector_t *con,
                                    msg_type_id_t type,
                                    const dispatch_typefns_t *fns,
                                    const char *file, unsigned line) {
  auto *cfg = vek_new_zero<pubsub_type_cfg_t>();
  cfg->type = type;
  cfg->fns = *fns;
  cfg->subsys = con->subsys_id;
  cfg->added_by_file = file;
  cfg->added_by_line = line;
  // Kept as a record of who declared the type; the graph check reads only the message
  // declarations.
  smartlist_add(con->builder->items->type_items, cfg);
  if (dcfg_type_set_fns(con->builder->cfg, type, fns) < 0) {
    ++con->builder->n_errors;
    return -1;
  }
  return 0;
}

dispatch_t *pubsub_builder_finalize(pubsub_builder_t *builder,
                                    pubsub_items_t **items_out) {
  dispatch_t *dispatcher = nullptr;
  // The builder is freed below, so a connector still alive here would be left pointing at freed
  // memory.
  vek_assert_nonfatal(builder->n_connectors == 0);
  // Runs even when conflicts were already counted, so graph problems are logged in the same
  // attempt.
  const bool check_failed = pubsub_builder_check(builder) < 0;
  if (builder->n_errors) {
    log_warn(LD_MESG | LD_BUG, "At least one error occurred previously when "
             "configuring the dispatcher.");
  }
  if (!check_failed && !builder->n_errors) {
    dispatcher = dispatch_new(builder->cfg);
    bind_publishers(builder->items, dispatcher);
    // Handing over happens only on success; after a failure *items_out is left as the caller set
    // it. Nulling builder->items keeps the free below from destroying what the caller now owns.
    if (items_out) {
      *items_out = builder->items;
      builder->items = nullptr;
    }
  }
  // This resets only the local parameter. The caller's own pointer still holds the old address and
  // must not be used again.
  pubsub_builder_free(builder);
  return dispatcher;
}

void pubsub_items_clear_bindings(pubsub_items_t *items) {
  bind_publishers(items, nullptr);
}

void pubsub_items_free_(pubsub_items_t *items) {
  if (!items)
    return;
  // Frees the declarations together with the lists; bindings and file names are borrowed and left
  // alone.
  smartlist_free_all(items->items);
  smartlist_free_all(items->type_items);
  vek_free_(items);
}
