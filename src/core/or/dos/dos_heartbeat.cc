// The DoS counters as relay metrics read them, and the heartbeat line
// that sums them up since start-up.
#include "core/or/dos/dos.h"
#include "core/or/dos/dos_internal.h"
#include "core/or/relay/relay.h"
#include "feature/hs/hs_dos.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

uint64_t dos_get_num_cc_rejected(void) { return dos_counters.cc_rejected; }
// Counts a history entry once, at its first marking: circuit_marked_until is never reset to 0, so
// marking it again adds nothing.
uint32_t dos_get_num_cc_marked_addr(void) {
  return dos_counters.cc_marked_addr;
}
// A subset of the count above, since dos_note_circ_max_outq raises this one and then
// cc_mark_client raises the other. With 5 marked and 2 of them here, 3 were first marked for an
// empty bucket.
uint32_t dos_get_num_cc_marked_addr_maxq(void) {
  return dos_counters.cc_marked_addr_maxq;
}
// Refusals for too many open connections. A refusal is counted either here or in the next counter,
// never in both, because the check for a mark returns first.
uint64_t dos_get_num_conn_addr_rejected(void) {
  return dos_counters.conn_addr_rejected;
}
uint64_t dos_get_num_conn_addr_connect_rejected(void) {
  return dos_counters.conn_addr_connect_rejected;
}
uint64_t dos_get_num_single_hop_refused(void) {
  return dos_counters.single_hop_refused;
}
uint64_t dos_get_num_stream_rejected(void) {
  return dos_counters.stream_rejected;
}
uint64_t dos_get_num_begindir_rejected(void) {
  return dos_counters.begindir_rejected;
}
// Counts requests that found the bucket empty, while the counter before it counts repeats on a
// circuit from another relay.
uint64_t dos_get_num_begindir_rate_rejected(void) {
  return dos_counters.begindir_rate_rejected;
}
uint64_t dos_get_num_begindir_hsdir_rejected(void) {
  return dos_counters.begindir_hsdir_rejected;
}

// Collects one piece of text per item and joins them with commas into a single line. A defence
// that is off shows a bracketed note in place of its totals.
void dos_log_heartbeat(void) {
  const dos_counters_t &c = dos_counters;
  smartlist_t *items = smartlist_new();
  smartlist_add_asprintf(items, "%lu circuits killed with too many cells",
                         (unsigned long)stats_n_circ_max_cell_reached);
  // The flag is read as it stands now: a defence turned off since start-up hides its totals, but
  // the counters keep them and they reappear once it is on again.
  if (dos_params.cc_enabled)
    smartlist_add_asprintf(items,
                           "%lu circuits rejected, %u marked addresses, %u "
                           "marked addresses for max queue",
                           (unsigned long)c.cc_rejected, c.cc_marked_addr,
                           c.cc_marked_addr_maxq);
  else
    smartlist_add_asprintf(items, "[DoSCircuitCreationEnabled disabled]");
  if (dos_params.conn_enabled) {
    smartlist_add_asprintf(items,
                           "%lu same address concurrent connections rejected",
                           (unsigned long)c.conn_addr_rejected);
    smartlist_add_asprintf(items, "%lu connections rejected",
                           (unsigned long)c.conn_addr_connect_rejected);
  } else {
    smartlist_add_asprintf(items, "[DoSConnectionEnabled disabled]");
  }
  // This switch has no field in dos_params, so it is worked out afresh from the server mode, the
  // option and the consensus.
  if (dos_should_refuse_single_hop_client())
    smartlist_add_asprintf(items, "%lu single hop clients refused",
                           (unsigned long)c.single_hop_refused);
  else
    smartlist_add_asprintf(items,
                           "[DoSRefuseSingleHopClientRendezvous disabled]");
  if (dos_params.stream_enabled)
    smartlist_add_asprintf(items, "%lu stream rejected",
                           (unsigned long)c.stream_rejected);
  else
    smartlist_add_asprintf(items, "[DoSStreamCreationEnabled disabled]");
  if (dos_params.begindir_limit_enabled)
    smartlist_add_asprintf(items, "%lu BEGIN_DIR rejected",
                           (unsigned long)c.begindir_rejected);
  else
    smartlist_add_asprintf(items, "[DoSBeginDirLimitEnabled disabled]");
  if (dos_params.begindir_rate_enabled)
    smartlist_add_asprintf(items, "%lu BEGIN_DIR rate rejected",
                           (unsigned long)c.begindir_rate_rejected);
  else
    smartlist_add_asprintf(items, "[DoSBeginDirRateEnabled disabled]");
  // This item and the next have no switch tested here, so they are printed even at zero.
  smartlist_add_asprintf(items, "%lu BEGIN_DIR HSDir requests rejected",
                         (unsigned long)c.begindir_hsdir_rejected);
  smartlist_add_asprintf(items, "%lu INTRODUCE2 rejected",
                         (unsigned long)hs_dos_get_intro2_rejected_count());
  char *text = smartlist_join_strings(items, ", ", 0, nullptr);
  log_notice(LD_HEARTBEAT, "Heartbeat: DoS mitigation since startup: %s.",
             text);
  // The joined text is an allocation separate from the items, so both have to be released.
  vek_free(text);
  smartlist_free_all(items);
}
