// No channel or listener exists yet, so the lists these walk are empty.
#include "core/or/channel.h"

#include <cstdio>

#include "core/or/channel_st.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/or_circuit_st.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

void channel_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channels to dump");
}

void channel_listener_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channel listeners to dump");
}

void channel_free_all(void) {}

void channel_update_bad_for_new_circs(const char *, bool) {}

void channel_check_for_duplicates(void) {}

void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out) {
  for (circuit_t *circ :
       smartlist_items<circuit_t>(circuit_get_global_list())) {
    const bool on_n = circ->n_chan == chan && circ->n_circ_id;
    const bool on_p = !CIRCUIT_IS_ORIGIN(circ) &&
                      TO_OR_CIRCUIT(circ)->p_chan == chan &&
                      TO_OR_CIRCUIT(circ)->p_circ_id;
    if (on_n || on_p) {
      circuitmux_detach_circuit(chan->cmux, circ);
      smartlist_add(circuits_out, circ);
    }
  }
}
void channel_run_cleanup(void) {}
void channel_listener_run_cleanup(void) {}

void channel_note_establishment_cancelled(channel_t *) {}
void channel_close_for_error(channel_t *) {}
bool channel_is_closed_or_error(const channel_t *) { return true; }

void channel_notify_flushed(channel_t *) {}

int channel_num_circuits(const channel_t *chan) {
  return chan->num_n_circuits + chan->num_p_circuits;
}

bool channel_is_bad_for_new_circs(const channel_t *chan) {
  return chan->is_bad_for_new_circs;
}

int channel_send_destroy(uint32_t circ_id, channel_t *chan, int reason) {
  vek_assert(chan);
  if (circ_id == 0) {
    log_warn(LD_BUG, "Attempted to send a destroy cell for circID 0 on a "
             "channel %lu at %p in state %d", (unsigned long)
             chan->global_identifier, (void *)chan, chan->state);
    return 0;
  }
  if (chan->state == CHANNEL_STATE_CLOSING ||
      chan->state == CHANNEL_STATE_CLOSED ||
      chan->state == CHANNEL_STATE_ERROR || !chan->cmux) {
    log_warn(LD_BUG, "Someone called channel_send_destroy() for circID %u "
             "on a channel %lu at %p in state %d", circ_id,
             (unsigned long)chan->global_identifier, (void *)chan,
             chan->state);
    return 0;
  }
  channel_note_destroy_pending(chan, circ_id);
  circuitmux_append_destroy_cell(chan, chan->cmux, circ_id, uint8_t(reason));
  return 0;
}

int channel_get_addr_if_possible(const channel_t *, vek_addr_t *) {
  return 0;
}

bool channel_matches_extend_info(channel_t *, extend_info_t *) {
  return false;
}

const char *channel_describe_peer(channel_t *chan) {
  static char buf[32];
  snprintf(buf, sizeof(buf), "channel %lu",
           (unsigned long)chan->global_identifier);
  return buf;
}
