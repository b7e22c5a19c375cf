// No multipath set is made yet, so the pools are always empty.
#include "core/or/conflux_pool.h"

#include "core/or/circuitlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

void conflux_notify_shutdown(void) {}

void conflux_pool_free_all(void) {}

// The caller's list comes back unchanged, so no middle hop is ruled out on account of a set.
void conflux_add_middles_to_exclude_list(const origin_circuit_t *,
                                         smartlist_t *) {}

void conflux_circuit_has_closed(circuit_t *) {}

void conflux_circuit_about_to_free(circuit_t *) {}

void conflux_circuit_has_opened(origin_circuit_t *) {}

uint64_t conflux_get_circ_bytes_allocation(const circuit_t *) { return 0; }

// The argument is not read, so the answer is true even for null.
bool conflux_can_send(conflux_t *) { return true; }

uint64_t conflux_get_total_bytes_allocation(void) { return 0; }

// The requested amount is ignored, and the 0 tells the caller that no memory was recovered here.
size_t conflux_handle_oom(size_t) {
  log_info(LD_CIRC, "OOM handler triggered. OOO queus allocation: %lu",
           static_cast<unsigned long>(conflux_get_total_bytes_allocation()));
  return 0;
}

// Null tells the caller that no set circuit can serve the connection.
origin_circuit_t *conflux_get_circ_for_conn(const entry_connection_t *,
                                            time_t) {
  return nullptr;
}

void conflux_predict_new(time_t) {}

// No set exists to sync; a call means a set appeared without this code.
void conflux_sync_circ_fields(conflux_t *cfx, const origin_circuit_t *circ) {
  vek_assert(cfx);
  vek_assert(circ);
}

void conflux_update_p_streams(origin_circuit_t *, edge_connection_t *) {}

void conflux_update_n_streams(or_circuit_t *, edge_connection_t *) {}

void conflux_update_resolving_streams(or_circuit_t *, edge_connection_t *) {}

// Multipath is not enabled: whoever asks to link gets the circuit closed.
void conflux_process_link(circuit_t *circ, const relay_msg_t *) {
  // The limiter is static, so all circuits share one 600-second allowance.
  static ratelim_t notice_limit = ratelim_init(600);
  // A null result means this notice is suppressed. Otherwise the string is ours to free, and it is
  // appended to the message to account for notices held back earlier.
  if (char *suppressed = rate_limit_log(&notice_limit, approx_time())) {
    log_notice(LD_CIRC,
               "Conflux circuit opened without negotiating congestion "
               "control%s",
               suppressed);
    vek_free(suppressed);
  }
  // Closing stands outside the rate limit: three LINKs on three circuits within 600 seconds log
  // one notice but close all three.
  circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
}

// The hop and message go unread: whatever LINKED contains, the circuit is closed, and without a
// log line, unlike for LINK.
void conflux_process_linked(circuit_t *circ, crypt_path_t *,
                            const relay_msg_t *) {
  circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
}

void conflux_process_linked_ack(circuit_t *circ) {
  circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
}
