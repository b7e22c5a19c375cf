// The origin-circuit messages: their payload types (heap records, freed
// by the dispatcher after delivery, formatted for debugging) and one
// binding per message.
#include "core/or/circuit/ocirc_event.h"

#include <cinttypes>

#include "lib/pubsub/pubsub_publish.h"
#include "lib/string/printf.h"

// The message and its payload type share one string, since each message here has a record type of
// its own.
const pubsub_msg_names_t ocirc_state_msg_names = {"ocirc", "ocirc_state",
                                                  "ocirc_state"};
const pubsub_msg_names_t ocirc_chan_msg_names = {"ocirc", "ocirc_chan",
                                                 "ocirc_chan"};
const pubsub_msg_names_t ocirc_cevent_msg_names = {"ocirc", "ocirc_cevent",
                                                   "ocirc_cevent"};

namespace {

// The table below passes the addresses of these bindings to registration, and the publish
// functions use the same objects, so they must live as long as the process publishes.
pub_binding_t ocirc_state_pub;
pub_binding_t ocirc_chan_pub;
pub_binding_t ocirc_cevent_pub;

// Returns a new string such as "<gid=7 state=2 onehop=1>", which the caller frees.
char *format_ocirc_state(msg_aux_data_t d) {
  const auto *m = static_cast<const ocirc_state_msg_t *>(d.ptr);
  char *out = nullptr;
  vek_asprintf(&out, "<gid=%" PRIu32 " state=%d onehop=%d>", m->gid, m->state,
               int(m->onehop));
  return out;
}

char *format_ocirc_chan(msg_aux_data_t d) {
  const auto *m = static_cast<const ocirc_chan_msg_t *>(d.ptr);
  char *out = nullptr;
  vek_asprintf(&out, "<gid=%" PRIu32 " chan=%" PRIu64 " onehop=%d>", m->gid,
               m->chan, int(m->onehop));
  return out;
}

char *format_ocirc_cevent(msg_aux_data_t d) {
  const auto *m = static_cast<const ocirc_cevent_msg_t *>(d.ptr);
  char *out = nullptr;
  vek_asprintf(&out, "<gid=%" PRIu32 " evtype=%d reason=%d onehop=%d>", m->gid,
               m->evtype, m->reason, int(m->onehop));
  return out;
}

// Each row must keep name, binding and formatter of the same message together. A mixed-up row
// still compiles, because the formatters share one signature, but the formatter would then cast
// the payload to the wrong struct.
const pubsub_record_msg_t ocirc_msgs[] = {
    {&ocirc_state_msg_names, &ocirc_state_pub, format_ocirc_state},
    {&ocirc_chan_msg_names, &ocirc_chan_pub, format_ocirc_chan},
    {&ocirc_cevent_msg_names, &ocirc_cevent_pub, format_ocirc_cevent},
};

}  // namespace

int ocirc_add_pubsub(pubsub_connector_t *connector) {
  return pubsub_declare_record_pubs(connector, ocirc_msgs);
}

// MSG belongs to the dispatcher once this is called, so the caller must not read or free it
// afterwards, even on -1.
int ocirc_state_publish(ocirc_state_msg_t *msg) {
  return pubsub_pub_record(&ocirc_state_pub, msg);
}

int ocirc_chan_publish(ocirc_chan_msg_t *msg) {
  return pubsub_pub_record(&ocirc_chan_pub, msg);
}

int ocirc_cevent_publish(ocirc_cevent_msg_t *msg) {
  return pubsub_pub_record(&ocirc_cevent_pub, msg);
}
