// No circuit exists yet, so there is nothing to mark, dump or free.
#include "core/or/circuitlist.h"

#include <map>
#include <utility>

#include "core/or/channel_st.h"
#include "core/or/circuit_st.h"
#include "core/or/circuitmux.h"
#include "core/or/or_circuit_st.h"
#include "core/or/relay.h"
#include "lib/err/util_bug.h"

void circuit_mark_all_unused_circs(void) {}

void circuit_mark_all_dirty_circs_as_unusable(void) {}

void circuit_dump_by_conn(connection_t *, int) {}

void circuit_free_all(void) {}

void circuit_close_all_marked(void) {}

// (channel, id) -> circuit; a null circuit is a placeholder.
using chan_circid_key_t = std::pair<const channel_t *, uint32_t>;
// The map is a function-local static, built on first use, so it does not depend on the order in
// which other files' globals are initialized.
static std::map<chan_circid_key_t, circuit_t *> &chan_circid_map() {
  static std::map<chan_circid_key_t, circuit_t *> map;
  return map;
}

// Moves either end of a circuit in two steps: leave the old channel (multiplexer, map entry,
// count), then join the new one in the same way. The multiplexer, the map and the per-channel
// counts must change together, so both public setters go through here.
static void circuit_set_circid_chan_helper(circuit_t *circ,
                                           cell_direction_t direction,
                                           uint32_t id, channel_t *chan) {
  const bool out = direction == CELL_DIRECTION_OUT;
  // Only the inbound end lives in the relay-side record. For the outbound end or_circ stays null,
  // and the conditionals below do not touch it.
  or_circuit_t *or_circ = out ? nullptr : TO_OR_CIRCUIT(circ);
  channel_t **chan_ptr = out ? &circ->n_chan : &or_circ->p_chan;
  uint32_t *id_ptr = out ? &circ->n_circ_id : &or_circ->p_circ_id;
  const cell_queue_t &queue = out ? circ->n_chan_cells : or_circ->p_chan_cells;
  channel_t *old_chan = *chan_ptr;
  const uint32_t old_id = *id_ptr;
  // Setting the same end again must change nothing; going on would detach, attach and recount for
  // no reason.
  if (old_chan == chan && old_id == id)
    return;
  if (old_chan) {
    // Id 0 means no id yet, and such an end was not attached to the multiplexer, so there is
    // nothing to detach.
    if (old_id && !circ->marked_for_close) {
      vek_assert(old_chan->cmux);
      circuitmux_detach_circuit(old_chan->cmux, circ);
    }
    // The count drops only when an entry was really erased, so an end absent from the map cannot
    // lower it.
    if (chan_circid_map().erase({old_chan, old_id}))
      --(out ? old_chan->num_n_circuits : old_chan->num_p_circuits);
  }
  *chan_ptr = chan;
  *id_ptr = id;
  // With CHAN null the end is now detached: no map entry, multiplexer or count is involved.
  if (!chan)
    return;
  // Overwrites a null placeholder if one holds the key.
  chan_circid_map()[{chan, id}] = circ;
  if (id && !circ->marked_for_close) {
    vek_assert(chan->cmux);
    circuitmux_attach_circuit(chan->cmux, circ, direction);
    // Cells may have been queued before this end had a channel, so the new multiplexer is updated
    // for them, after the attach has made the circuit known to it.
    if (queue.n)
      update_circuit_on_cmux(circ, direction);
  }
  ++(out ? chan->num_n_circuits : chan->num_p_circuits);
}

void circuit_set_n_circid_chan(circuit_t *circ, uint32_t id,
                               channel_t *chan) {
  circuit_set_circid_chan_helper(circ, CELL_DIRECTION_OUT, id, chan);
}

void circuit_set_p_circid_chan(or_circuit_t *circ, uint32_t id,
                               channel_t *chan) {
  circuit_set_circid_chan_helper(&circ->base_, CELL_DIRECTION_IN, id, chan);
}

// Null covers both a free id and a placeholder; circuit_id_in_use_on_channel tells them apart.
circuit_t *circuit_get_by_circid_channel_even_if_marked(uint32_t id,
                                                        channel_t *chan) {
  auto it = chan_circid_map().find({chan, id});
  return it == chan_circid_map().end() ? nullptr : it->second;
}

int circuit_id_in_use_on_channel(uint32_t id, channel_t *chan) {
  auto it = chan_circid_map().find({chan, id});
  if (it == chan_circid_map().end())
    return 0;
  return it->second ? 1 : 2;
}

void channel_mark_circid_usable(channel_t *chan, uint32_t id) {
  auto it = chan_circid_map().find({chan, id});
  // Only a null entry is erased; an id held by a circuit stays mapped.
  if (it != chan_circid_map().end() && !it->second)
    chan_circid_map().erase(it);
}

void channel_note_destroy_pending(channel_t *chan, uint32_t id) {
  // try_emplace leaves an existing entry alone, so a circuit still holding the id is not replaced
  // by null, and a second call changes nothing.
  chan_circid_map().try_emplace({chan, id}, nullptr);
}

void channel_note_destroy_not_pending(channel_t *chan, uint32_t id) {
  channel_mark_circid_usable(chan, id);
}

void circuit_mark_for_close_(circuit_t *circ, int, int line,
                             const char *file) {
  // A line of 0 would read as "not marked", hence the check.
  vek_assert(line && file);
  // The first mark wins: later calls keep the line and file of the caller that marked first.
  if (circ->marked_for_close)
    return;
  circ->marked_for_close = static_cast<uint16_t>(line);
  circ->mark_file = file;
}

void circuit_unlink_all_from_channel(channel_t *, int) {}
