// Publish/subscribe builder: at start-up every subsystem that takes part in
// messaging declares, through a connector handed to its add_pubsub hook,
// which messages it publishes and receives, on which channel, with which
// payload type, and the functions of its payload types. The builder checks
// the whole message graph and is then finalised into the dispatcher, which
// it binds to every publisher.
//
// Ownership: the builder owns the declarations and the dispatcher
// configuration; each connector is freed by whoever asked for it (the
// subsystem manager, right after the hook) and must not outlive the
// builder. Finalising consumes the builder. Main thread only.
#pragma once

#include <cstdint>

#include "lib/dispatch/msgtypes.h"

struct pubsub_builder_t;
struct pubsub_connector_t;
struct pubsub_items_t;
struct pub_binding_t;

// Declaration flags.
inline constexpr uint32_t DISP_FLAG_EXCL = 1u << 0;  // the only publisher
                                                     // (or subscriber)
inline constexpr uint32_t DISP_FLAG_STUB = 1u << 1;  // declared, not wired

pubsub_builder_t *pubsub_builder_new(void);
void pubsub_builder_free_(pubsub_builder_t *builder);  // accepts null
inline void pubsub_builder_free(pubsub_builder_t *&builder) {
  pubsub_builder_free_(builder);
  builder = nullptr;
}

// A connector through which subsystem SUBSYS declares its messages.
pubsub_connector_t *pubsub_connector_for_subsystem(pubsub_builder_t *builder,
                                                   subsys_id_t subsys);
void pubsub_connector_free_(pubsub_connector_t *con);  // accepts null
inline void pubsub_connector_free(pubsub_connector_t *&con) {
  pubsub_connector_free_(con);
  con = nullptr;
}

// Declares that the connector's subsystem publishes MSG on CHANNEL with
// payload TYPE through PUB (borrowed; must outlive the dispatcher), from
// source position FILE:LINE (FILE borrowed, usually a literal). 0, or -1
// when MSG already has another type or channel (counted as an error).
int pubsub_add_pub_(pubsub_connector_t *con, pub_binding_t *pub,
                    channel_id_t channel, message_id_t msg,
                    msg_type_id_t type, uint32_t flags, const char *file,
                    unsigned line);
// Declares that the connector's subsystem receives MSG through RECV_FN
// (unless FLAGS has DISP_FLAG_STUB). 0, or -1 on a conflict as above.
int pubsub_add_sub_(pubsub_connector_t *con, recv_fn_t recv_fn,
                    channel_id_t channel, message_id_t msg,
                    msg_type_id_t type, uint32_t flags, const char *file,
                    unsigned line);
// Declares the functions of payload TYPE (copied). 0, or -1 when the type
// already has different functions (counted as an error).
int pubsub_connector_register_type_(pubsub_connector_t *con,
                                    msg_type_id_t type,
                                    const dispatch_typefns_t *fns,
                                    const char *file, unsigned line);

// Checks the message graph, logging what is wrong. 0, or -1 on an error.
int pubsub_builder_check(pubsub_builder_t *builder);

// Builds the dispatcher and binds every publisher to it; NULL when the
// check fails or a declaration conflicted. BUILDER is freed in every case.
// With ITEMS_OUT, the declarations are handed to the caller, who clears
// the bindings (pubsub_items_clear_bindings) before freeing the dispatcher
// and frees them afterwards; otherwise they are freed here.
dispatch_t *pubsub_builder_finalize(pubsub_builder_t *builder,
                                    pubsub_items_t **items_out);

// Makes every publisher's binding forget its dispatcher.
void pubsub_items_clear_bindings(pubsub_items_t *items);
void pubsub_items_free_(pubsub_items_t *items);  // accepts null
inline void pubsub_items_free(pubsub_items_t *&items) {
  pubsub_items_free_(items);
  items = nullptr;
}
