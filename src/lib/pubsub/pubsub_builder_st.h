// Inside the builder: the declarations, for the builder, its check and
// tests that inspect them.
#pragma once

#include <cstdint>

#include "lib/dispatch/msgtypes.h"

struct dispatch_cfg_t;
struct pub_binding_t;
struct smartlist_t;

// One publish or subscribe declaration.
struct pubsub_cfg_t {
  bool is_publish;
  subsys_id_t subsys;
  channel_id_t channel;
  message_id_t msg;
  msg_type_id_t type;
  uint32_t flags;
  pub_binding_t *pub_binding;  // publishers: borrowed
  recv_fn_t recv_fn;           // subscribers
  const char *added_by_file;   // borrowed
  unsigned added_by_line;
};

// One payload-type declaration.
struct pubsub_type_cfg_t {
  msg_type_id_t type;
  dispatch_typefns_t fns;
  subsys_id_t subsys;
  const char *added_by_file;  // borrowed
  unsigned added_by_line;
};

struct pubsub_items_t {
  smartlist_t *items;       // owned pubsub_cfg_t *
  smartlist_t *type_items;  // owned pubsub_type_cfg_t *
};

struct pubsub_builder_t {
  int n_connectors;  // connectors handed out and not yet freed
  int n_errors;      // conflicts met while declaring
  pubsub_items_t *items;  // owned
  dispatch_cfg_t *cfg;    // owned
};

struct pubsub_connector_t {
  pubsub_builder_t *builder;  // borrowed; outlives the connector
  subsys_id_t subsys_id;
};
