/*
 * Turns channel, message and type names into numeric ids and passes them, with a source position,
 * to the builder's declaring functions. The position is a default argument, so it is taken where
 * the helper is called. The batch helper combines the type and publisher helpers for messages
 * whose payload is a heap record.
 */
#include "lib/pubsub/pubsub_decl.h"

#include "lib/dispatch/dispatch_naming.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/pubsub/pubsub_publish.h"

int pubsub_declare_type(pubsub_connector_t *con, const char *type,
                        const dispatch_typefns_t &fns,
                        std::source_location loc) {
  return pubsub_connector_register_type_(con, get_msg_type_id(type), &fns,
                                         loc.file_name(), loc.line());
}

int pubsub_declare_pub(pubsub_connector_t *con, pub_binding_t *pub,
                       const pubsub_msg_names_t &names, uint32_t flags,
                       std::source_location loc) {
  return pubsub_add_pub_(con, pub, get_channel_id(names.channel),
                         get_message_id(names.message),
                         get_msg_type_id(names.type), flags, loc.file_name(),
                         loc.line());
}

int pubsub_declare_sub(pubsub_connector_t *con, recv_fn_t recv_fn,
                       const pubsub_msg_names_t &names, uint32_t flags,
                       std::source_location loc) {
  return pubsub_add_sub_(con, recv_fn, get_channel_id(names.channel),
                         get_message_id(names.message),
                         get_msg_type_id(names.type), flags, loc.file_name(),
                         loc.line());
}

// Stops at the first failure; declarations made before it stay with the builder.
int pubsub_declare_record_pubs(pubsub_connector_t *con,
                               std::span<const pubsub_record_msg_t> msgs,
                               std::source_location loc) {
  for (const pubsub_record_msg_t &m : msgs) {
    const dispatch_typefns_t fns = {pubsub_free_record, m.fmt_fn};
    // LOC is passed on explicitly, otherwise the declarations would record this line instead of
    // the caller's.
    if (pubsub_declare_type(con, m.names->type, fns, loc) < 0 ||
        pubsub_declare_pub(con, m.pub, *m.names, 0, loc) < 0)
      return -1;
  }
  return 0;
}
