// The decisions over the set of channels to one relay and the write side.
// Not built yet beyond launching, the preference between two channels and
// the drained-output note: the badness pass and the duplicate check have
// nothing to decide.
#include "core/or/channel.h"

#include "core/or/cell_queue.h"
#include "core/or/channel_st.h"
#include "core/or/channeltls.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

channel_t *channel_connect(const vek_addr_t *addr, uint16_t port,
                           const char *id_digest,
                           const ed25519_public_key_t *ed_id,
                           circuit_guard_state_t *guard_state,
                           int for_origin_circ) {
  return channel_tls_to_base(channel_tls_connect(addr, port, id_digest, ed_id,
                                                 guard_state, for_origin_circ));
}

void channel_update_bad_for_new_circs(const char *, bool) {}

void channel_check_for_duplicates(void) {}

// A channel without a multiplexer adds nothing to the list.
void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out) {
  // The channel's circuit counts are left alone: each circuit gives its
  // share back when its ends are cleared as it is freed.
  if (chan->cmux) circuitmux_detach_all_circuits(chan->cmux, circuits_out);
}

void channel_notify_flushed(channel_t *chan) {
  vek_assert(chan);
  // An id of 0 means no directory request is being tracked on this channel.
  if (chan->dirreq_id)
    geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED,
                              DIRREQ_CHANNEL_BUFFER_FLUSHED);
}

// Compares by the first criterion that differs: fit for new circuits, canonical, canonical to the
// peer, older, then more circuits. With all else equal, 3 + 1 circuits beat 2 + 1. A full tie
// gives false whichever way round the channels are passed, so neither is better.
bool channel_is_better(channel_t *a, channel_t *b) {
  vek_assert(a);
  vek_assert(b);
  if (a->is_bad_for_new_circs != b->is_bad_for_new_circs)
    return !a->is_bad_for_new_circs;
  const bool a_canonical = channel_is_canonical(a);
  if (a_canonical != channel_is_canonical(b)) return a_canonical;
  if (a->is_canonical_to_peer != b->is_canonical_to_peer)
    return a->is_canonical_to_peer;
  if (a->timestamp_created != b->timestamp_created)
    return a->timestamp_created < b->timestamp_created;
  return a->num_n_circuits + a->num_p_circuits >
         b->num_n_circuits + b->num_p_circuits;
}

// Consumes the cell on success and on failure alike, so the caller must not touch it afterwards.
// Returns 0 when the transport took it, or -1 when the channel is not open, has no write handler,
// or the handler failed.
int channel_write_packed_cell(channel_t *chan, packed_cell_t *cell) {
  vek_assert(chan && cell);
  const auto *body = reinterpret_cast<const uint8_t *>(cell->body);
  // The command byte follows the circuit id, at offset 4 or 2. A DESTROY leaving the queue ends
  // the pending mark that channel_send_destroy() set, and this happens before the write, whatever
  // its result.
  if (body[chan->wide_circ_ids ? 4 : 2] == CELL_DESTROY) {
    const uint32_t circ_id =
        chan->wide_circ_ids
            ? uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 |
                  uint32_t(body[2]) << 8 | body[3]
            : uint32_t(body[0]) << 8 | body[1];
    channel_note_destroy_not_pending(chan, circ_id);
  }
  int r = -1;
  if (chan->state == CHANNEL_STATE_OPEN && chan->write_packed_cell)
    r = chan->write_packed_cell(chan, cell) < 0 ? -1 : 0;
  // The write handler only borrows the cell, so it must not free it or keep the pointer.
  packed_cell_free(cell);
  return r;
}

int channel_send_destroy(uint32_t circ_id, channel_t *chan, int reason) {
  vek_assert(chan);
  if (circ_id == 0) {
    log_warn(LD_BUG, "Attempted to send a destroy cell for circID 0 on a "
             "channel %lu at %p in state %d", (unsigned long)
             chan->global_identifier, (void *)chan, chan->state);
    return 0;
  }
  // A channel on its way down, or one with no multiplexer, has nowhere to queue the cell. The
  // return value is still 0, so callers learn of the refusal only from the log.
  if (chan->state == CHANNEL_STATE_CLOSING ||
      chan->state == CHANNEL_STATE_CLOSED ||
      chan->state == CHANNEL_STATE_ERROR || !chan->cmux) {
    log_warn(LD_BUG, "Someone called channel_send_destroy() for circID %u "
             "on a channel %lu at %p in state %d", circ_id,
             (unsigned long)chan->global_identifier, (void *)chan,
             chan->state);
    return 0;
  }
  // The id is marked pending until channel_write_packed_cell() sees the DESTROY go by. Only the
  // low 8 bits of the reason are queued.
  channel_note_destroy_pending(chan, circ_id);
  circuitmux_append_destroy_cell(chan, chan->cmux, circ_id, uint8_t(reason));
  return 0;
}
