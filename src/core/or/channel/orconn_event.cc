// The OR-connection messages: their payload types (heap records, freed by
// the dispatcher after delivery, formatted for debugging) and one binding
// per message.
#include "core/or/channel/orconn_event.h"

#include <cinttypes>

#include "lib/pubsub/pubsub_publish.h"
#include "lib/string/printf.h"

// Each message has its own names record; subscribers refer to these same objects through the
// extern declarations, so they are not in the unnamed namespace like the bindings.
const pubsub_msg_names_t orconn_state_msg_names = {"orconn", "orconn_state",
                                                   "orconn_state"};
const pubsub_msg_names_t orconn_status_msg_names = {"orconn", "orconn_status",
                                                    "orconn_status"};

namespace {

// Reached through orconn_msgs when the messages are declared and read again by the publish
// functions.
pub_binding_t orconn_state_pub;
pub_binding_t orconn_status_pub;

// Gives the caller a newly allocated string: gid 7, chan 9, proxy_type 0 and state 3 become
// "<gid=7 chan=9 proxy_type=0 state=3>".
char *format_orconn_state(msg_aux_data_t d) {
  const auto *m = static_cast<const orconn_state_msg_t *>(d.ptr);
  char *out = nullptr;
  vek_asprintf(&out,
               "<gid=%" PRIu64 " chan=%" PRIu64 " proxy_type=%d state=%d>",
               m->gid, m->chan, m->proxy_type, int(m->state));
  return out;
}

char *format_orconn_status(msg_aux_data_t d) {
  const auto *m = static_cast<const orconn_status_msg_t *>(d.ptr);
  char *out = nullptr;
  vek_asprintf(&out, "<gid=%" PRIu64 " status=%d reason=%d>", m->gid, m->status,
               m->reason);
  return out;
}

// Each row ties names, binding and formatter together; the publish function must use the binding
// of its own row, or its record goes out as the other message.
const pubsub_record_msg_t orconn_msgs[] = {
    {&orconn_state_msg_names, &orconn_state_pub, format_orconn_state},
    {&orconn_status_msg_names, &orconn_status_pub, format_orconn_status},
};

}  // namespace

int orconn_add_pubsub(pubsub_connector_t *connector) {
  return pubsub_declare_record_pubs(connector, orconn_msgs);
}

// MSG must not be touched after the call, even on -1.
int orconn_state_publish(orconn_state_msg_t *msg) {
  return pubsub_pub_record(&orconn_state_pub, msg);
}

int orconn_status_publish(orconn_status_msg_t *msg) {
  return pubsub_pub_record(&orconn_status_pub, msg);
}
