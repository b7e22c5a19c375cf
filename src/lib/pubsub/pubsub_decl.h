// Declaring messages by name. A message family names its channel, its
// message and its payload type once (pubsub_msg_names_t); publishers and
// subscribers declare it through these helpers, which turn the names into
// ids and record the caller's source position for the graph checks.
// Main thread only, while the builder collects declarations.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>

#include "lib/dispatch/msgtypes.h"

struct pubsub_connector_t;
struct pub_binding_t;

// The names of one message: its channel, itself and its payload type.
struct pubsub_msg_names_t {
  const char *channel;
  const char *message;
  const char *type;
};

// Declares the functions of payload type TYPE. 0, or -1 on a conflict.
int pubsub_declare_type(
    pubsub_connector_t *con, const char *type, const dispatch_typefns_t &fns,
    std::source_location loc = std::source_location::current());
// Declares that the connector's subsystem publishes NAMES through PUB
// (borrowed; must outlive the dispatcher). 0, or -1 on a conflict.
int pubsub_declare_pub(
    pubsub_connector_t *con, pub_binding_t *pub,
    const pubsub_msg_names_t &names, uint32_t flags = 0,
    std::source_location loc = std::source_location::current());
// Declares that the connector's subsystem receives NAMES through RECV_FN
// (null with DISP_FLAG_STUB). 0, or -1 on a conflict.
int pubsub_declare_sub(
    pubsub_connector_t *con, recv_fn_t recv_fn,
    const pubsub_msg_names_t &names, uint32_t flags = 0,
    std::source_location loc = std::source_location::current());

// A message whose payload is a heap record (allocated with vek_malloc,
// freed by the dispatcher after delivery): its names, the publisher's
// binding (borrowed; must outlive the dispatcher) and the function that
// formats a record for debugging.
struct pubsub_record_msg_t {
  const pubsub_msg_names_t *names;
  pub_binding_t *pub;
  char *(*fmt_fn)(msg_aux_data_t);
};
// Declares the payload type of each of MSGS and the connector's subsystem
// as its publisher. 0, or -1 when a declaration fails.
int pubsub_declare_record_pubs(
    pubsub_connector_t *con, std::span<const pubsub_record_msg_t> msgs,
    std::source_location loc = std::source_location::current());
