// The onion-service descriptor events (HS_DESC, HS_DESC_CONTENT).
#include <cstring>
#include <string>

#include "feature/control/control_events.h"
#include "feature/control/control_events_internal.h"
#include "feature/control/control_fmt.h"
#include "feature/control/control_proto.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Reports the stages of an onion-service descriptor (request, creation, upload, receipt, failure,
// content) as control events. The senders first check the arguments they cannot do without, then
// whether anyone subscribed, and only then format, so an unwanted event costs no string work. In
// HS_DESC lines the address, authentication type and directory stand in fixed places, with UNKNOWN
// filling a place that has no value, while optional KEY=value parts come last and vanish when
// absent. Directory names come from node_describe_longname_by_id, whose one buffer the next call
// overwrites, so a line can name just one directory.
const char *address_or_unknown(const char *onion_address) {
  return onion_address && *onion_address ? onion_address : "UNKNOWN";
}

// Numbers other than 0 and 1 still give a word, so the field is never blank and the fields after
// it keep their positions.
const char *auth_type_word(int auth_type) {
  switch (auth_type) {
    case 0: return "NO_AUTH";
    case 1: return "REND_V3_AUTH";
    default: return "UNKNOWN";
  }
}

// The leading space belongs to the part itself, so a null index leaves no stray blank before the
// line end. An empty but non-null index still prints the key.
std::string index_part(const char *hsdir_index) {
  return hsdir_index ? std::string(" HSDIR_INDEX=") + hsdir_index : "";
}

bool wanted() { return control_event_is_interesting(EVENT_HS_DESC); }

}  // namespace

// The address may be null here and then prints as UNKNOWN; the directory and descriptor ids may
// not.
void control_event_hs_descriptor_requested(const char *onion_address,
                                           int auth_type,
                                           const char *hsdir_id,
                                           const char *desc_id,
                                           const char *hsdir_index) {
  // BUG stands left of the ||, so a wrong call is noticed even when nobody has subscribed to
  // HS_DESC.
  if (BUG(!hsdir_id || !desc_id) || !wanted())
    return;
  // The temporary string from index_part lives until the end of this full expression, so its
  // c_str() stays valid throughout the call.
  send_control_event(EVENT_HS_DESC, "650 HS_DESC REQUESTED %s %s %s %s%s\r\n",
                     address_or_unknown(onion_address),
                     auth_type_word(auth_type),
                     node_describe_longname_by_id(hsdir_id), desc_id,
                     index_part(hsdir_index).c_str());
}

// No directory is involved yet, so two literal UNKNOWN words hold the places of the authentication
// type and the directory.
void control_event_hs_descriptor_created(const char *onion_address,
                                         const char *desc_id, int replica) {
  if (BUG(!onion_address || !desc_id) || !wanted())
    return;
  // A negative replica means there is none to report: 0 gives " REPLICA=0", -1 gives nothing.
  const std::string replica_part =
      replica >= 0 ? " REPLICA=" + std::to_string(replica) : "";
  send_control_event(EVENT_HS_DESC,
                     "650 HS_DESC CREATED %s UNKNOWN UNKNOWN %s%s\r\n",
                     address_or_unknown(onion_address), desc_id,
                     replica_part.c_str());
}

void control_event_hs_descriptor_upload(const char *onion_address,
                                        const char *hsdir_id,
                                        const char *desc_id,
                                        const char *hsdir_index) {
  if (BUG(!onion_address || !hsdir_id || !desc_id) || !wanted())
    return;
  send_control_event(EVENT_HS_DESC, "650 HS_DESC UPLOAD %s UNKNOWN %s %s%s\r\n",
                     address_or_unknown(onion_address),
                     node_describe_longname_by_id(hsdir_id), desc_id,
                     index_part(hsdir_index).c_str());
}

// Shared ending of an upload: ACTION is the word printed after HS_DESC. The address may be null,
// and a null reason drops the REASON part.
void control_event_hs_descriptor_upload_end(const char *action,
                                            const char *onion_address,
                                            const char *hsdir_id,
                                            const char *reason) {
  if (BUG(!action || !hsdir_id) || !wanted())
    return;
  const std::string reason_part =
      reason ? std::string(" REASON=") + reason : "";
  send_control_event(EVENT_HS_DESC, "650 HS_DESC %s %s UNKNOWN %s%s\r\n",
                     action, address_or_unknown(onion_address),
                     node_describe_longname_by_id(hsdir_id),
                     reason_part.c_str());
}

// Takes the directory before the address, the reverse of the helper's order. Both are plain
// strings, so the compiler would not notice a swap.
void control_event_hs_descriptor_uploaded(const char *hsdir_id,
                                          const char *onion_address) {
  control_event_hs_descriptor_upload_end("UPLOADED", onion_address, hsdir_id,
                                         nullptr);
}

void control_event_hs_descriptor_upload_failed(const char *hsdir_id,
                                               const char *onion_address,
                                               const char *reason) {
  control_event_hs_descriptor_upload_end("FAILED", onion_address, hsdir_id,
                                         reason);
}

void control_event_hsv3_descriptor_received(const char *onion_address,
                                            const char *desc_id,
                                            const char *hsdir_id) {
  if (BUG(!onion_address || !desc_id || !hsdir_id) || !wanted())
    return;
  send_control_event(EVENT_HS_DESC, "650 HS_DESC %s %s %s %s%s%s\r\n",
                     "RECEIVED", address_or_unknown(onion_address), "NO_AUTH",
                     node_describe_longname_by_id(hsdir_id), " ", desc_id);
}

// Unlike the received form, this accepts a null directory id and prints UNKNOWN for it; the reason
// is required, since REASON= is part of the fixed format.
void control_event_hsv3_descriptor_failed(const char *onion_address,
                                          const char *desc_id,
                                          const char *hsdir_id,
                                          const char *reason) {
  if (BUG(!onion_address || !desc_id || !reason) || !wanted())
    return;
  send_control_event(EVENT_HS_DESC, "650 HS_DESC %s %s %s %s%s%s REASON=%s\r\n",
                     "FAILED", address_or_unknown(onion_address), "NO_AUTH",
                     hsdir_id ? node_describe_longname_by_id(hsdir_id)
                              : "UNKNOWN",
                     " ", desc_id, reason);
}

// Sends a multi-line event: a "650+" header, the escaped descriptor, then "650 OK". The format
// puts nothing between the block and "650 OK", so the block has to end its own last line.
void control_event_hs_descriptor_content(const char *onion_address,
                                         const char *desc_id,
                                         const char *hsdir_id,
                                         const char *content) {
  if (!onion_address || !desc_id) {
    log_warn(LD_BUG, "Called with onion_address==%p, desc_id==%p, ",
             static_cast<const void *>(onion_address),
             static_cast<const void *>(desc_id));
    return;
  }
  // Tested before the escaping below, which builds a second copy of the whole descriptor.
  if (!control_event_is_interesting(EVENT_HS_DESC_CONTENT))
    return;
  char *block = nullptr;
  // Null content is sent as an empty body, so the event still goes out.
  const char *text = content ? content : "";
  write_escaped_data(text, strlen(text), &block);
  send_control_event(EVENT_HS_DESC_CONTENT, "650+%s %s %s %s\r\n%s650 OK\r\n",
                     "HS_DESC_CONTENT", address_or_unknown(onion_address),
                     desc_id,
                     hsdir_id ? node_describe_longname_by_id(hsdir_id)
                              : "UNKNOWN",
                     block);
  vek_free(block);
}
