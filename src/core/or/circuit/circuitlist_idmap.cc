// The map from (channel, circuit id) to circuit, its one-entry cache and
// its placeholders: ids whose DESTROY is still queued stay unusable.
#include <cinttypes>
#include <cstdint>

#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "ext/siphash/siphash.h"
#include "lib/container/ht.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Finds the circuit behind an id on a channel and keeps an id from being reused too early. A key
// has no entry, an entry with a circuit, or a placeholder. circuit_set_circid_chan_helper moves
// one end of a circuit between keys and keeps the circuitmux and the channel's counters in step;
// its two wrappers then turn the old key into a placeholder if a DESTROY is pending. The cache
// points into the map, so map_remove clears it when it takes out the cached entry.
struct chan_circid_circuit_map_t {
  ht_entry<chan_circid_circuit_map_t> node;
  channel_t *chan;
  uint32_t circ_id;
  circuit_t *circuit;          // null for a placeholder
  time_t made_placeholder_at;  // when it became a placeholder; 0 if not
};

// SipHash over one 8-byte block: the id and a stable per-channel value.
uint32_t chan_circid_entry_hash(const chan_circid_circuit_map_t *a) {
  const uint32_t words[2] = {
      a->circ_id, uint32_t(reinterpret_cast<uintptr_t>(a->chan) >> 6)};
  // The shift drops low address bits, so channels at 0x1000 and 0x1020 both give 0x40. Such keys
  // merely share a hash, because chan_circid_entries_eq compares the full pointer and id.
  return uint32_t(siphash24g(words, sizeof(words)));
}

bool chan_circid_entries_eq(const chan_circid_circuit_map_t *a,
                            const chan_circid_circuit_map_t *b) {
  return a->chan == b->chan && a->circ_id == b->circ_id;
}

using chan_circid_map_impl =
    ht_impl<chan_circid_circuit_map_t, &chan_circid_circuit_map_t::node,
            chan_circid_entry_hash, chan_circid_entries_eq>;

ht_head<chan_circid_circuit_map_t> chan_circid_map;
// The entry the last successful lookup found.
chan_circid_circuit_map_t *last_circid_chan_ent = nullptr;

chan_circid_circuit_map_t *map_find(channel_t *chan, uint32_t id) {
  chan_circid_circuit_map_t probe{};
  probe.chan = chan;
  probe.circ_id = id;
  return chan_circid_map_impl::find(&chan_circid_map, &probe);
}

chan_circid_circuit_map_t *map_remove(channel_t *chan, uint32_t id) {
  chan_circid_circuit_map_t probe{};
  probe.chan = chan;
  probe.circ_id = id;
  chan_circid_circuit_map_t *found =
      chan_circid_map_impl::remove(&chan_circid_map, &probe);
  if (found && found == last_circid_chan_ent)
    last_circid_chan_ent = nullptr;
  return found;
}

// Adds without looking for the key, so callers try map_find first and insert only on a miss. The
// map owns the new entry until map_remove hands it back to be freed.
void map_insert(channel_t *chan, uint32_t id, circuit_t *circ,
                time_t placeholder_at) {
  auto *ent = static_cast<chan_circid_circuit_map_t *>(
      vek_calloc(1, sizeof(chan_circid_circuit_map_t)));
  ent->chan = chan;
  ent->circ_id = id;
  ent->circuit = circ;
  ent->made_placeholder_at = placeholder_at;
  chan_circid_map_impl::insert(&chan_circid_map, ent);
}

bool cache_holds(channel_t *chan, uint32_t id) {
  return last_circid_chan_ent && last_circid_chan_ent->chan == chan &&
         last_circid_chan_ent->circ_id == id;
}

// Moves one end of CIRC to (CHAN, ID); a null CHAN detaches it.
void circuit_set_circid_chan_helper(circuit_t *circ,
                                    cell_direction_t direction, uint32_t id,
                                    channel_t *chan) {
  channel_t **chan_ptr = &circ->n_chan;
  uint32_t *circid_ptr = &circ->n_circ_id;
  const cell_queue_t *queue = &circ->n_chan_cells;
  if (direction == CELL_DIRECTION_IN) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    chan_ptr = &or_circ->p_chan;
    circid_ptr = &or_circ->p_circ_id;
    queue = &or_circ->p_chan_cells;
  }
  channel_t *old_chan = *chan_ptr;
  const uint32_t old_id = *circid_ptr;
  if (old_chan == chan && old_id == id)
    return;
  if (cache_holds(old_chan, old_id) || cache_holds(chan, id))
    last_circid_chan_ent = nullptr;

  if (old_chan) {
    // The same test guards the attach below. With id 0 or a circuit marked for close the mux is
    // left alone at both places, but the map entry and the counter are still updated.
    if (old_id != 0 && !circ->marked_for_close) {
      vek_assert(old_chan->cmux);
      circuitmux_detach_circuit(old_chan->cmux, circ);
    }
    chan_circid_circuit_map_t *found = map_remove(old_chan, old_id);
    if (found) {
      vek_free(found);
      if (direction == CELL_DIRECTION_OUT)
        --old_chan->num_n_circuits;
      else
        --old_chan->num_p_circuits;
    }
  }

  *chan_ptr = chan;
  *circid_ptr = id;
  if (!chan)
    return;

  chan_circid_circuit_map_t *found = map_find(chan, id);
  // An entry already under the new key, such as a placeholder, is taken over: it gets the circuit
  // and its timestamp returns to 0. A plain insert would leave two entries with one key.
  if (found) {
    found->circuit = circ;
    found->made_placeholder_at = 0;
  } else {
    map_insert(chan, id, circ, 0);
  }

  if (id != 0 && !circ->marked_for_close) {
    vek_assert(chan->cmux);
    circuitmux_attach_circuit(chan->cmux, circ, direction);
    // Cells may already be queued for this end when it gets its channel, so the mux has to be told
    // about them now.
    if (queue->n > 0)
      update_circuit_on_cmux_(circ, direction, __FILE__, __LINE__);
  }
  if (direction == CELL_DIRECTION_OUT)
    ++chan->num_n_circuits;
  else
    ++chan->num_p_circuits;
}

// The circuit of (CHAN, ID), or null; FOUND says whether an entry (circuit
// or placeholder) exists.
circuit_t *circuit_get_by_circid_channel_impl(uint32_t id, channel_t *chan,
                                              bool *found) {
  chan_circid_circuit_map_t *ent = nullptr;
  // A hit skips the hash table. A cached placeholder is a hit too: it returns null with FOUND set,
  // which lets callers tell a blocked id from a free one.
  if (cache_holds(chan, id)) {
    ent = last_circid_chan_ent;
  } else {
    ent = map_find(chan, id);
    last_circid_chan_ent = ent;
  }
  const unsigned long chan_gid =
      chan ? (unsigned long)chan->global_identifier : 0;
  if (!ent) {
    log_debug(LD_CIRC,
              "circuit_get_by_circid_channel_impl() found %s for "
              "circ_id %u, channel ID %lu (%p)",
              "nothing", id, chan_gid, (void *)chan);
    *found = false;
    return nullptr;
  }
  *found = true;
  if (ent->circuit) {
    log_debug(LD_CIRC,
              "circuit_get_by_circid_channel_impl() returning circuit %p "
              "for circ_id %u, channel ID %lu (%p)",
              (void *)ent->circuit, id, chan_gid, (void *)chan);
    return ent->circuit;
  }
  log_debug(LD_CIRC,
            "circuit_get_by_circid_channel_impl() found %s for "
            "circ_id %u, channel ID %lu (%p)",
            "placeholder", id, chan_gid, (void *)chan);
  return nullptr;
}

}  // namespace

void chan_circid_cache_clear(void) { last_circid_chan_ent = nullptr; }

void circuit_set_n_circid_chan(circuit_t *circ, uint32_t id,
                               channel_t *chan) {
  channel_t *old_chan = circ->n_chan;
  // Saved because the helper overwrites both fields, while the placeholder belongs to the old key.
  const uint32_t old_id = circ->n_circ_id;
  circuit_set_circid_chan_helper(circ, CELL_DIRECTION_OUT, id, chan);
  if (chan)
    chan->timestamp_last_had_circuits = approx_time();
  // Must come after the helper has removed the old entry; before that,
  // channel_mark_circid_unusable would find the circuit there and only log a warning. A circuit
  // leaving (A, 7) with a DESTROY pending thus leaves a placeholder at that key, until
  // channel_note_destroy_not_pending(A, 7) removes it.
  if (circ->n_destroy_pending && old_chan) {
    channel_mark_circid_unusable(old_chan, old_id);
    circ->n_destroy_pending = 0;
  }
}

void circuit_set_p_circid_chan(or_circuit_t *or_circ, uint32_t id,
                               channel_t *chan) {
  circuit_t *circ = &or_circ->base_;
  channel_t *old_chan = or_circ->p_chan;
  const uint32_t old_id = or_circ->p_circ_id;
  circuit_set_circid_chan_helper(circ, CELL_DIRECTION_IN, id, chan);
  if (chan)
    chan->timestamp_last_had_circuits = approx_time();
  // Same order as for the outbound end, but with this end's own flag, since the two ends are
  // tracked separately.
  if (circ->p_destroy_pending && old_chan) {
    channel_mark_circid_unusable(old_chan, old_id);
    circ->p_destroy_pending = 0;
  }
}

circuit_t *circuit_get_by_circid_channel(uint32_t id, channel_t *chan) {
  bool found = false;
  circuit_t *circ = circuit_get_by_circid_channel_impl(id, chan, &found);
  if (!circ || circ->marked_for_close)
    return nullptr;
  return circ;
}

circuit_t *circuit_get_by_circid_channel_even_if_marked(uint32_t id,
                                                        channel_t *chan) {
  bool found = false;
  return circuit_get_by_circid_channel_impl(id, chan, &found);
}

// Returns 1 for a circuit, marked for close or not, 2 for a placeholder and 0 for a free id, so a
// nonzero result means the id is taken.
int circuit_id_in_use_on_channel(uint32_t id, channel_t *chan) {
  bool found = false;
  if (circuit_get_by_circid_channel_impl(id, chan, &found))
    return 1;
  return found ? 2 : 0;
}

// Returns 0 both for a free id and for one held by a circuit. Searches the map directly and leaves
// the cache as it was.
time_t circuit_id_when_marked_unusable_on_channel(uint32_t id,
                                                  channel_t *chan) {
  const chan_circid_circuit_map_t *ent = map_find(chan, id);
  if (!ent || ent->circuit)
    return 0;
  return ent->made_placeholder_at;
}

void channel_mark_circid_unusable(channel_t *chan, uint32_t id) {
  chan_circid_circuit_map_t *ent = map_find(chan, id);
  if (ent && ent->circuit) {
    log_warn(LD_BUG,
             "Tried to mark %u unusable on %p, but there was already "
             "a circuit there.",
             id, (void *)chan);
  } else if (ent) {
    // Keeps the first time: an id marked at 100 and again at 160 still reports 100.
    if (!ent->made_placeholder_at)
      ent->made_placeholder_at = approx_time();
  } else {
    map_insert(chan, id, nullptr, approx_time());
  }
}

void channel_mark_circid_usable(channel_t *chan, uint32_t id) {
  const chan_circid_circuit_map_t *ent = map_find(chan, id);
  // Removing this entry would make the circuit unreachable by its id, so the call is refused.
  if (ent && ent->circuit) {
    log_warn(LD_BUG,
             "Tried to mark %u usable on %p, but there was already "
             "a circuit there.",
             id, (void *)chan);
    return;
  }
  chan_circid_circuit_map_t *removed = map_remove(chan, id);
  vek_free(removed);
}

// The lookup includes marked circuits because they still hold their id. If a circuit is there,
// just the flag of the matching end is set and the placeholder follows when that end detaches; if
// none is there, the placeholder is made at once.
void channel_note_destroy_pending(channel_t *chan, uint32_t id) {
  circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(id, chan);
  if (!circ) {
    channel_mark_circid_unusable(chan, id);
  } else if (circ->n_chan == chan && circ->n_circ_id == id) {
    circ->n_destroy_pending = 1;
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    if (or_circ->p_chan == chan && or_circ->p_circ_id == id)
      circ->p_destroy_pending = 1;
  }
}

// Undoes channel_note_destroy_pending in whichever form it took: with the circuit gone the
// placeholder is removed, otherwise the flag is cleared, so that detaching later frees the id.
void channel_note_destroy_not_pending(channel_t *chan, uint32_t id) {
  circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(id, chan);
  if (!circ) {
    channel_mark_circid_usable(chan, id);
  } else if (circ->n_chan == chan && circ->n_circ_id == id) {
    circ->n_destroy_pending = 0;
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    if (or_circ->p_chan == chan && or_circ->p_circ_id == id)
      circ->p_destroy_pending = 0;
  }
}

void chan_circid_map_free_all(void) {
  chan_circid_circuit_map_t **pos =
      chan_circid_map_impl::start(&chan_circid_map);
  while (pos) {
    chan_circid_circuit_map_t *c = *pos;
    vek_assert(c->circuit == ((void *)0));
    // Steps on before the free, because next_rmv unlinks the entry and needs its node to do so.
    pos = chan_circid_map_impl::next_rmv(&chan_circid_map, pos);
    vek_free(c);
  }
  chan_circid_map_impl::HT_CLEAR(&chan_circid_map);
  last_circid_chan_ent = nullptr;
}
