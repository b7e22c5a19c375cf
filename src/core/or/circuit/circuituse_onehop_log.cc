// The heartbeat's diagnostic of one-hop circuits that live far longer
// than they should: each with its first streams and their linked
// connections.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/circuituse_internal.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_service.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Caps only the circuits described in detail; the total in the heading includes those left out.
constexpr int MAX_ANCIENT_ONEHOP_CIRCUITS_TO_LOG = 10;
constexpr int MAX_STREAMS_TO_LOG = 4;

// A connection not marked for close may have no file name, and a null pointer must not reach a %s.
const char *mark_file_of(const connection_t *conn) {
  return conn->mark_file ? conn->mark_file : "--";
}

// marked_for_close serves twice in these messages: as a yes or no, and as the number printed after
// the file name.
void log_stream(int index, const edge_connection_t *stream) {
  const connection_t *conn = &stream->base_;
  char created[ISO_TIME_LEN + 1];
  format_local_iso_time(created, conn->created_at);
  log_notice(LD_HEARTBEAT,
             "     Stream#%d created at %s. %s conn in state %s. It is "
             "%slinked and %sreading from a linked connection %p. Package "
             "window %d. %s for close (%s:%d). Hold-open is %sset. Has "
             "%ssent RELAY_END. %s on circuit.",
             index, created, conn_type_to_string(conn->type),
             conn_state_to_string(conn->type, conn->state),
             conn->linked ? "" : "not ",
             conn->reading_from_linked_conn ? "" : "not ",
             static_cast<const void *>(conn->linked_conn),
             int(stream->package_window),
             conn->marked_for_close ? "Marked" : "Not marked",
             mark_file_of(conn), int(conn->marked_for_close),
             conn->hold_open_until_flushed ? "" : "not ",
             stream->edge_has_sent_end ? "" : "not ",
             stream->xoff_received ? "Blocked" : "Not blocked");
  // Follows the link one step only. Two connections linked to each other therefore give one extra
  // line and no endless loop.
  if (const connection_t *linked = conn->linked_conn) {
    log_notice(LD_HEARTBEAT,
               "        Linked to %s connection in state %s (Purpose %d). "
               "%s for close (%s:%d). Hold-open is %sset. ",
               conn_type_to_string(linked->type),
               conn_state_to_string(linked->type, linked->state),
               int(linked->purpose),
               linked->marked_for_close ? "Marked" : "Not marked",
               mark_file_of(linked), int(linked->marked_for_close),
               linked->hold_open_until_flushed ? "" : "not ");
  }
}

// NOW comes from the caller, so all circuits in one report are measured against the same moment.
void log_circuit(int index, const origin_circuit_t *circ, time_t now) {
  const circuit_t &base = circ->base_;
  char created[ISO_TIME_LEN + 1];
  format_local_iso_time(created, base.created_at.tv_sec);
  const long dirtiness = get_options()->MaxCircuitDirtiness;
  char dirty[128];
  // Zero means no stream has made the circuit dirty. With dirty_since 1000, NOW 1900 and a
  // MaxCircuitDirtiness of 600, the text reads "900 seconds vs 600-second cutoff".
  if (base.dirty_since) {
    char since[ISO_TIME_LEN + 1];
    format_local_iso_time(since, base.dirty_since);
    snprintf(dirty, sizeof(dirty),
             "Dirty since %s (%ld seconds vs %ld-second cutoff)", since,
             long(now - base.dirty_since), dirtiness);
  } else {
    snprintf(dirty, sizeof(dirty), "Not marked dirty");
  }
  log_notice(LD_HEARTBEAT,
             "  #%d created at %s. %s, %s. %s for close. Package window: %d. "
             "%s for new conns. %s.",
             index, created, circuit_state_to_string(base.state),
             circuit_purpose_to_string(base.purpose),
             base.marked_for_close ? "Marked" : "Not marked",
             int(base.package_window),
             circ->unusable_for_new_streams ? "Not usable" : "usable", dirty);
  int n = 0;
  // Describes streams from the head of the list and numbers them from 1. Any beyond the fourth are
  // left out without a note.
  for (const edge_connection_t *s = circ->p_streams;
       s && n < MAX_STREAMS_TO_LOG; s = s->next_stream)
    log_stream(++n, s);
}

}  // namespace

// AGE is in seconds. The function only reports; it closes nothing and changes no circuit.
void circuit_log_ancient_one_hop_circuits(int age) {
  const time_t now = approx_time();
  // With NOW 10000 and AGE 1800 the cutoff is 8200: a circuit created at 8199 is reported, one
  // created at 8200 is not.
  const time_t cutoff = now - age;
  // A service allowed to be non-anonymous uses one-hop introduction and rendezvous circuits that
  // are meant to last, so their age is no sign of trouble.
  const bool skip_service = hs_service_allow_non_anonymous_connection(
      get_options());
  smartlist_t *kept = smartlist_new();
  int found = 0;
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    const circuit_t &base = circ->base_;
    // build_state can be null, so it has to be tested before onehop_tunnel is read.
    if (base.created_at.tv_sec >= cutoff || !circ->build_state ||
        !circ->build_state->onehop_tunnel)
      continue;
    if (skip_service && (base.purpose == CIRCUIT_PURPOSE_S_INTRO_OPEN ||
                         base.purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE))
      continue;
    // Goes on counting after the list is full. With 13 matches, found ends at 13 and kept holds
    // the first 10.
    if (++found <= MAX_ANCIENT_ONEHOP_CIRCUITS_TO_LOG)
      smartlist_add(kept, circ);
  }
  if (found) {
    log_notice(LD_HEARTBEAT,
               "Diagnostic for issue 8387: Found %d one-hop circuits more "
               "than %d seconds old! Logging %d...",
               found, age, smartlist_len(kept));
    int index = 0;
    for (const origin_circuit_t *circ :
         smartlist_items<const origin_circuit_t>(kept))
      log_circuit(++index, circ, now);
    // Helps tell whether the expiry pass has stopped running or runs and passes these circuits
    // over. Before the first pass last_expiry_pass is 0, and the figure is then simply the current
    // time in seconds.
    log_notice(LD_HEARTBEAT,
               "It has been %ld seconds since I last called "
               "circuit_expire_old_circuits_clientside().",
               long(now - circuit_use_state().last_expiry_pass));
  }
  // Frees the list alone; the circuits in it still belong to the global list.
  smartlist_free(kept);
}
