/*
 * Keeps one entry per attached circuit in a hash map and holds the running totals that decide what
 * a channel sends next. Attaching creates an entry, count updates and sent-cell reports move it
 * between active and inactive, and detaching removes it. The installed policy hears of these
 * changes through its callbacks and picks among active circuits, while DESTROY cells wait in their
 * own queue and take turns with circuit cells. A policy must be installed before a circuit's count
 * can leave or return to zero, because both transitions assert it. A small cache of the last entry
 * found spares repeated lookups and is cleared when that entry is freed.
 */
#include "core/or/sched/circuitmux.h"

#include <cstring>
#include <unordered_map>

#include "core/or/relay/cell_queue.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/sched/scheduler.h"
#include "ext/siphash/siphash.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

// Named, not anonymous: circuitmux_t has fields of these types, and a type with
// linkage must not hold members of an unnamed namespace's types.
namespace circuitmux_internal {

// Key of an attached circuit: the channel it is reached on in this
// direction and its id there.
struct chanid_circid_key_t {
  uint64_t chan_id;
  uint32_t circ_id;
  bool operator==(const chanid_circid_key_t &) const = default;
};

// Keyed, so that a peer choosing circuit ids cannot flood one bucket.
struct chanid_circid_hash_t {
  // Packs the two fields into 12 contiguous bytes instead of hashing the struct itself. The struct
  // can have padding after circ_id, and padding bytes may differ between equal keys, which would
  // send equal keys to different buckets.
  size_t operator()(const chanid_circid_key_t &key) const {
    uint8_t bytes[12];
    memcpy(bytes, &key.chan_id, 8);
    memcpy(bytes + 8, &key.circ_id, 4);
    return static_cast<size_t>(siphash24g(bytes, sizeof bytes));
  }
};

struct circuit_muxinfo_t {
  // A copy of the circuit's queue length, not a live view of it. It changes only through
  // attaching, setting the count or reporting sent cells, so code that alters the queue must
  // report it here too.
  unsigned cell_count;           // cells queued toward this channel
  cell_direction_t direction;    // IN: p_chan of a relay circuit; OUT: n_chan
  circuitmux_policy_circ_data_t *policy_data;  // owned by the policy
};

}  // namespace circuitmux_internal
using circuitmux_internal::chanid_circid_key_t;
using circuitmux_internal::circuit_muxinfo_t;

// One attached circuit; zero-filled when made, poisoned when released.
struct circuitmux_entry_t {
  // Same value as the entry's key in the map. It is fixed at attach time, so if the circuit's
  // channel or id changes while it is attached, lookups through the circuit no longer reach this
  // entry.
  chanid_circid_key_t key;
  circuit_muxinfo_t muxinfo;
};
using chanid_circid_muxinfo_t = circuitmux_entry_t;

using chanid_circid_muxinfo_map =
    std::unordered_map<chanid_circid_key_t, chanid_circid_muxinfo_t *,
                       circuitmux_internal::chanid_circid_hash_t>;

struct circuitmux_t {
  unsigned n_circuits;
  // Entries whose cell_count is above zero.
  unsigned n_active_circuits;
  unsigned n_cells;  // circuit cells only; DESTROY cells not counted
  chanid_circid_muxinfo_map chanid_circid_map;
  destroy_cell_queue_t destroy_cell_queue;
  // Remembers whose turn it was, so that DESTROYs and circuit cells alternate while both are
  // waiting.
  bool last_sent_was_destroy;
  // Kept apart from the queue's own length: appending raises both, but the report of a sent
  // DESTROY lowers only this one. It may therefore exceed the queue length, never fall below it.
  int64_t destroy_balance;  // DESTROYs queued minus sent
  const circuitmux_policy_t *policy;
  circuitmux_policy_data_t *policy_data;
  // The entry found last and its circuit: a cell sent asks for the same
  // entry several times in a row.
  chanid_circid_muxinfo_t *last_found;
  // Compared by address and never dereferenced. It is set and cleared together with last_found.
  const circuit_t *last_found_circ;
};

// DESTROYs queued minus sent over every multiplexer.
static int64_t global_destroy_balance = 0;

// Releases the record only. The caller has to deal with the map slot, the counters and the
// policy's record itself. Dropping the cached pair first keeps find_entry from reading the
// released memory.
static void muxinfo_entry_free(circuitmux_t *cmux,
                               chanid_circid_muxinfo_t *hashent) {
  if (cmux->last_found == hashent) {
    cmux->last_found = nullptr;
    cmux->last_found_circ = nullptr;
  }
  memwipe(hashent, 0xEF, sizeof *hashent);
  vek_free(hashent);
}

// Plain lookup by key that neither reads nor updates the cache. Attaching uses it because the
// direction already tells it which hop's key to look for.
static chanid_circid_muxinfo_t *find_entry_by_key(circuitmux_t *cmux,
                                                  uint64_t chan_id,
                                                  uint32_t circ_id) {
  auto it = cmux->chanid_circid_map.find({chan_id, circ_id});
  return it == cmux->chanid_circid_map.end() ? nullptr : it->second;
}

// CIRC's entry: looked up on the hop whose channel owns CMUX, the other
// hop only when that misses (a multiplexer no channel owns). One keyed
// hash per lookup is what a relayed cell pays here, several times.
static chanid_circid_muxinfo_t *find_entry(circuitmux_t *cmux,
                                           circuit_t *circ) {
  // An origin circuit has no previous hop, so p_chan stays null and the inward side is skipped
  // below.
  channel_t *p_chan = nullptr;
  uint32_t p_circ_id = 0;
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    p_chan = TO_OR_CIRCUIT(circ)->p_chan;
    p_circ_id = TO_OR_CIRCUIT(circ)->p_circ_id;
  }
  // A matching address alone proves little, since the circuit's ids may have changed or its memory
  // may have been reused for another circuit. The entry's key is therefore compared with the
  // channel and id the circuit has now, on the hop the entry was attached for.
  if (cmux->last_found_circ == circ) {
    // Still the entry only while CIRC still has its key (ids change).
    const chanid_circid_muxinfo_t *last = cmux->last_found;
    const bool inward = last->muxinfo.direction == CELL_DIRECTION_IN;
    const channel_t *chan = inward ? p_chan : circ->n_chan;
    if (chan && last->key == chanid_circid_key_t{
                                 chan->global_identifier,
                                 inward ? p_circ_id : circ->n_circ_id})
      return cmux->last_found;
  }
  // Starts inward only when the previous hop's channel owns this multiplexer and the next hop's
  // does not. If both or neither own it, the outward hop is tried first.
  const bool inward_first = p_chan && p_chan->cmux == cmux &&
                            !(circ->n_chan && circ->n_chan->cmux == cmux);
  for (int pass = 0; pass < 2; ++pass) {
    // With inward_first true the passes go inward, then outward; with it false, outward, then
    // inward. Each hop is thus tried once at most.
    const bool inward = (pass == 0) == inward_first;
    channel_t *chan = inward ? p_chan : circ->n_chan;
    if (!chan)
      continue;
    chanid_circid_muxinfo_t *hashent = find_entry_by_key(
        cmux, chan->global_identifier, inward ? p_circ_id : circ->n_circ_id);
    if (hashent) {
      // The hop whose key matched must be the one the entry was attached for; otherwise cells of
      // one direction would be counted against the other.
      vek_assert(hashent->muxinfo.direction ==
                 (inward ? CELL_DIRECTION_IN : CELL_DIRECTION_OUT));
      cmux->last_found = hashent;
      cmux->last_found_circ = circ;
      return hashent;
    }
  }
  return nullptr;
}

// The counters change before these calls, so the policy sees them final.
static void make_circuit_active(circuitmux_t *cmux, circuit_t *circ,
                                chanid_circid_muxinfo_t *hashent) {
  // Fatal without a policy, so a circuit that already has cells queued can't be attached before
  // one is installed.
  vek_assert(cmux->policy);
  if (cmux->policy->notify_circ_active)
    cmux->policy->notify_circ_active(cmux, cmux->policy_data, circ,
                                     hashent->muxinfo.policy_data);
}

static void make_circuit_inactive(circuitmux_t *cmux, circuit_t *circ,
                                  chanid_circid_muxinfo_t *hashent) {
  vek_assert(cmux->policy);
  if (cmux->policy->notify_circ_inactive)
    cmux->policy->notify_circ_inactive(cmux, cmux->policy_data, circ,
                                       hashent->muxinfo.policy_data);
}

static void free_entry_policy_data(circuitmux_t *cmux, circuit_t *circ,
                                   chanid_circid_muxinfo_t *hashent) {
  // Null when the policy keeps no per-circuit record. Callers report the circuit inactive before
  // coming here, so the policy can still use the record to take it out of its active set.
  if (!hashent->muxinfo.policy_data)
    return;
  vek_assert(cmux->policy && cmux->policy->free_circ_data);
  cmux->policy->free_circ_data(cmux, cmux->policy_data, circ,
                               hashent->muxinfo.policy_data);
  hashent->muxinfo.policy_data = nullptr;
}

circuitmux_t *circuitmux_alloc(void) {
  // The empty braces zero the counters and null the pointers, so a new multiplexer starts with no
  // policy, no cached entry and a DESTROY balance of zero.
  auto *cmux = new circuitmux_t{};
  destroy_cell_queue_init(&cmux->destroy_cell_queue);
  return cmux;
}

void circuitmux_free_(circuitmux_t *cmux) {
  if (!cmux)
    return;
  // Circuits have to be detached first, because detaching is what hands their records back to the
  // policy.
  vek_assert(cmux->n_circuits == 0);
  vek_assert(cmux->n_active_circuits == 0);
  if (cmux->policy_data) {
    vek_assert(cmux->policy && cmux->policy->free_cmux_data);
    cmux->policy->free_cmux_data(cmux, cmux->policy_data);
    cmux->policy_data = nullptr;
  }
  for (auto &[key, hashent] : cmux->chanid_circid_map)
    muxinfo_entry_free(cmux, hashent);
  // Dropped cells will never be reported as sent, so they leave both balances here, before the
  // queue is cleared. With 3 cells queued, a local balance of 3 and a global one of 10, the
  // results are 0 and 7.
  const int queued = cmux->destroy_cell_queue.n;
  cmux->destroy_balance -= queued;
  global_destroy_balance -= queued;
  if (queued > 0) {
    log_debug(LD_CIRC,
              "Freeing cmux at %p with %u queued destroys; the last cmux "
              "destroy balance was %ld, global is %ld",
              static_cast<void *>(cmux), static_cast<unsigned>(queued),
              static_cast<long>(cmux->destroy_balance),
              static_cast<long>(global_destroy_balance));
  } else {
    log_debug(LD_CIRC,
              "Freeing cmux at %p with no queued destroys, the cmux destroy "
              "balance was %ld, global is %ld",
              static_cast<void *>(cmux),
              static_cast<long>(cmux->destroy_balance),
              static_cast<long>(global_destroy_balance));
  }
  destroy_cell_queue_clear(&cmux->destroy_cell_queue);
  delete cmux;
}

const circuitmux_policy_t *circuitmux_get_policy(const circuitmux_t *cmux) {
  vek_assert(cmux);
  return cmux->policy;
}

circuitmux_policy_data_t *circuitmux_get_policy_data(
    const circuitmux_t *cmux) {
  vek_assert(cmux);
  return cmux->policy_data;
}

circuitmux_policy_circ_data_t *circuitmux_get_circuit_policy_data(
    circuitmux_t *cmux, circuit_t *circ) {
  vek_assert(cmux);
  vek_assert(circ);
  chanid_circid_muxinfo_t *hashent = find_entry(cmux, circ);
  return hashent ? hashent->muxinfo.policy_data : nullptr;
}

void circuitmux_clear_policy(circuitmux_t *cmux) {
  circuitmux_set_policy(cmux, nullptr);
}

// The circuit of an attached entry; both its channel and it must exist.
// CHAN caches the channel of the previous entry.
static circuit_t *entry_circuit(const chanid_circid_key_t &key,
                                channel_t **chan) {
  // Entries that share a channel need only one channel lookup for the whole walk, as long as they
  // come one after another.
  if (!*chan || (*chan)->global_identifier != key.chan_id)
    *chan = channel_find_by_global_id(key.chan_id);
  // Changing the policy needs a live circuit for every entry, so a missing channel or circuit is
  // fatal here, whereas detaching all circuits logs it and goes on.
  vek_assert(*chan);
  circuit_t *circ =
      circuit_get_by_circid_channel_even_if_marked(key.circ_id, *chan);
  vek_assert(circ);
  return circ;
}

void circuitmux_set_policy(circuitmux_t *cmux,
                           const circuitmux_policy_t *policy) {
  vek_assert(cmux);
  const circuitmux_policy_t *old_pol = cmux->policy;
  // Reinstalling the current policy leaves its records and active set untouched.
  if (policy == old_pol)
    return;
  circuitmux_policy_data_t *old_pol_data = cmux->policy_data;
  circuitmux_policy_data_t *new_pol_data = nullptr;
  if (policy && policy->alloc_cmux_data) {
    vek_assert(policy->free_cmux_data);
    new_pol_data = policy->alloc_cmux_data(cmux, policy);
    vek_assert(new_pol_data);
  }
  // Switched before the walk, so during the old policy's callbacks cmux->policy and
  // cmux->policy_data already name the new one. The old policy has to work from the data pointer
  // it is passed.
  cmux->policy = policy;
  cmux->policy_data = new_pol_data;

  channel_t *chan = nullptr;
  for (auto &[key, hashent] : cmux->chanid_circid_map) {
    circuit_t *circ = entry_circuit(key, &chan);
    circuit_muxinfo_t &info = hashent->muxinfo;
    // The old policy lets go of the circuit before the new one takes it up: inactive, then free,
    // then alloc, then active. Cell counts and totals stay as they are, since only the policy's
    // view of them moves.
    if (old_pol) {
      if (old_pol->notify_circ_inactive && info.cell_count > 0)
        old_pol->notify_circ_inactive(cmux, old_pol_data, circ,
                                      info.policy_data);
      if (info.policy_data) {
        vek_assert(old_pol->free_circ_data);
        old_pol->free_circ_data(cmux, old_pol_data, circ, info.policy_data);
        info.policy_data = nullptr;
      }
    } else {
      // Without an old policy nobody could have made a record, and overwriting one here would lose
      // it.
      vek_assert(!info.policy_data);
    }
    if (policy) {
      if (policy->alloc_circ_data) {
        vek_assert(policy->free_circ_data);
        info.policy_data =
            policy->alloc_circ_data(cmux, new_pol_data, circ, info.direction,
                                    info.cell_count, hashent);
        vek_assert(info.policy_data);
      }
      // A circuit with cells already queued crosses no zero boundary here, so the new policy has
      // to be told of it explicitly or would never pick it.
      if (policy->notify_circ_active && info.cell_count > 0)
        policy->notify_circ_active(cmux, new_pol_data, circ,
                                   info.policy_data);
    }
  }

  // Freed last because the old policy's per-circuit callbacks in the walk above still receive it.
  if (old_pol_data) {
    vek_assert(old_pol && old_pol->free_cmux_data);
    old_pol->free_cmux_data(cmux, old_pol_data);
  }
}

// Sets HASHENT's count to N, keeping the counters and active state.
static void entry_set_count(circuitmux_t *cmux, circuit_t *circ,
                            chanid_circid_muxinfo_t *hashent, unsigned n) {
  const unsigned old = hashent->muxinfo.cell_count;
  // Replaces this circuit's share of the total. If the total is 10 and the count goes from 3 to 5,
  // it becomes 12, and the policy isn't called because the circuit was active before and after.
  cmux->n_cells = cmux->n_cells - old + n;
  hashent->muxinfo.cell_count = n;
  // Only crossing zero changes the active state. Going from 2 to 0 reports the circuit inactive,
  // from 0 to 2 active, and from 0 to 0 does nothing.
  if (old > 0 && n == 0) {
    --cmux->n_active_circuits;
    make_circuit_inactive(cmux, circ, hashent);
  } else if (old == 0 && n > 0) {
    ++cmux->n_active_circuits;
    make_circuit_active(cmux, circ, hashent);
  }
}

void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ,
                               cell_direction_t direction) {
  vek_assert(cmux);
  vek_assert(circ);
  vek_assert(direction == CELL_DIRECTION_IN ||
             direction == CELL_DIRECTION_OUT);
  channel_t *chan;
  uint32_t circ_id;
  unsigned cell_count;
  // The starting count comes from the queue for the chosen direction, so cells queued before
  // attaching are included.
  if (direction == CELL_DIRECTION_OUT) {
    chan = circ->n_chan;
    circ_id = circ->n_circ_id;
    cell_count = static_cast<unsigned>(circ->n_chan_cells.n);
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    chan = or_circ->p_chan;
    circ_id = or_circ->p_circ_id;
    cell_count = static_cast<unsigned>(or_circ->p_chan_cells.n);
  }
  vek_assert(chan);
  vek_assert(circ_id != 0);
  const uint64_t chan_id = chan->global_identifier;

  // Attaching again is allowed and only brings the count up to date, with the existing entry and
  // policy record kept. The direction must be the same as before.
  if (chanid_circid_muxinfo_t *hashent =
          find_entry_by_key(cmux, chan_id, circ_id)) {
    log_info(LD_CIRC,
             "Circuit %u on channel %lu was already attached to "
             "(trying to attach to %p)",
             static_cast<unsigned>(circ_id), static_cast<unsigned long>(chan_id),
             static_cast<void *>(cmux));
    vek_assert(hashent->muxinfo.direction == direction);
    entry_set_count(cmux, circ, hashent, cell_count);
    return;
  }

  log_debug(LD_CIRC, "Attaching circuit %u on channel %lu to cmux %p",
            static_cast<unsigned>(circ_id), static_cast<unsigned long>(chan_id),
            static_cast<void *>(cmux));
  auto *hashent = static_cast<chanid_circid_muxinfo_t *>(
      vek_malloc_zero(sizeof(chanid_circid_muxinfo_t)));
  hashent->key = {chan_id, circ_id};
  hashent->muxinfo.direction = direction;
  if (cmux->policy && cmux->policy->alloc_circ_data) {
    vek_assert(cmux->policy->free_circ_data);
    // The policy receives the count as an argument, while the entry's own count is still zero at
    // this point. The activation notice follows separately, so the policy should not treat the
    // circuit as active yet.
    hashent->muxinfo.policy_data = cmux->policy->alloc_circ_data(
        cmux, cmux->policy_data, circ, direction, cell_count, hashent);
    vek_assert(hashent->muxinfo.policy_data);
  }
  cmux->chanid_circid_map.emplace(hashent->key, hashent);
  ++cmux->n_circuits;
  // The zero-filled entry makes this a change from 0. Attaching with 4 cells adds 4 to the total,
  // adds one active circuit and notifies the policy, which already has its record by now.
  entry_set_count(cmux, circ, hashent, cell_count);
}

void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ) {
  vek_assert(cmux);
  vek_assert(circ);
  // The entry is found through the circuit's channel and id, so detach while they still have the
  // values used at attach time. After a change the lookup misses and the entry stays in the map.
  const bool has_chan =
      circ->n_chan ||
      (!CIRCUIT_IS_ORIGIN(circ) && CONST_TO_OR_CIRCUIT(circ)->p_chan);
  vek_assert(has_chan);
  chanid_circid_muxinfo_t *hashent = find_entry(cmux, circ);
  if (!hashent)
    return;
  --cmux->n_circuits;
  // The totals drop before the policy hears of it, but the entry keeps its old count until it is
  // freed.
  if (hashent->muxinfo.cell_count > 0) {
    --cmux->n_active_circuits;
    cmux->n_cells -= hashent->muxinfo.cell_count;
    make_circuit_inactive(cmux, circ, hashent);
  }
  free_entry_policy_data(cmux, circ, hashent);
  // Has to come before the entry is released, because the key is read from it.
  cmux->chanid_circid_map.erase(hashent->key);
  muxinfo_entry_free(cmux, hashent);
}

// One entry of a detach-all: finds its channel and circuit again, since
// either may be gone by now.
static void detach_entry_for_all(circuitmux_t *cmux,
                                 chanid_circid_muxinfo_t *hashent,
                                 smartlist_t *detached_out) {
  const chanid_circid_key_t &key = hashent->key;
  circuit_muxinfo_t &info = hashent->muxinfo;
  // Works from the entry's key, since the map slot is already gone. A missing channel or circuit
  // only leaves circ null, and the policy callbacks below accept that.
  channel_t *chan = channel_find_by_global_id(key.chan_id);
  circuit_t *circ = nullptr;
  if (!chan) {
    log_warn(LD_CIRC, "Couldn't find channel %lu (for circuit id %u)",
             static_cast<unsigned long>(key.chan_id),
             static_cast<unsigned>(key.circ_id));
  } else {
    circ = circuit_get_by_circid_channel_even_if_marked(key.circ_id, chan);
    if (!circ)
      log_warn(LD_CIRC, "Couldn't find circuit %u (for channel %lu)",
               static_cast<unsigned>(key.circ_id),
               static_cast<unsigned long>(key.chan_id));
  }
  if (circ) {
    // An inward entry needs a relay circuit. On a mismatch the circuit is left out of the output
    // list, but its entry is still taken down.
    if (info.direction == CELL_DIRECTION_OUT || !CIRCUIT_IS_ORIGIN(circ)) {
      if (detached_out)
        smartlist_add(detached_out, circ);
    } else {
      log_warn(LD_CIRC,
               "Circuit %u/channel %lu had direction == "
               "CELL_DIRECTION_IN, but isn't an or_circuit_t",
               static_cast<unsigned>(key.circ_id),
               static_cast<unsigned long>(key.chan_id));
    }
  }
  // Every entry leaves the policy's active set before its record is
  // freed, found or not, so nothing is left pointing at freed memory.
  if (info.cell_count > 0)
    make_circuit_inactive(cmux, circ, hashent);
  free_entry_policy_data(cmux, circ, hashent);
  vek_assert(!info.policy_data);
}

void circuitmux_detach_all_circuits(circuitmux_t *cmux,
                                    smartlist_t *detached_out) {
  vek_assert(cmux);
  auto &map = cmux->chanid_circid_map;
  // Takes a fresh first element each round, so no iterator is held across the policy callbacks.
  while (!map.empty()) {
    chanid_circid_muxinfo_t *hashent = map.begin()->second;
    map.erase(map.begin());
    detach_entry_for_all(cmux, hashent, detached_out);
    muxinfo_entry_free(cmux, hashent);
  }
  // Reset once at the end, so callbacks made during the loop still see the old totals.
  cmux->n_circuits = 0;
  cmux->n_active_circuits = 0;
  cmux->n_cells = 0;
}

// Takes a non-const multiplexer, like the other queries about one circuit, because a successful
// lookup updates the cache.
int circuitmux_is_circuit_attached(circuitmux_t *cmux, circuit_t *circ) {
  vek_assert(cmux);
  vek_assert(circ);
  return find_entry(cmux, circ) != nullptr;
}

cell_direction_t circuitmux_attached_circuit_direction(circuitmux_t *cmux,
                                                       circuit_t *circ) {
  vek_assert(cmux);
  vek_assert(circ);
  chanid_circid_muxinfo_t *hashent = find_entry(cmux, circ);
  // No direction value could stand for "not attached", so asking about such a circuit is fatal,
  // while the count and active queries answer 0.
  vek_assert(hashent);
  return hashent->muxinfo.direction;
}

int circuitmux_is_circuit_active(circuitmux_t *cmux, circuit_t *circ) {
  vek_assert(cmux);
  vek_assert(circ);
  chanid_circid_muxinfo_t *hashent = find_entry(cmux, circ);
  return hashent && hashent->muxinfo.cell_count > 0;
}

unsigned circuitmux_num_cells_for_circuit(circuitmux_t *cmux,
                                          circuit_t *circ) {
  vek_assert(cmux);
  vek_assert(circ);
  chanid_circid_muxinfo_t *hashent = find_entry(cmux, circ);
  return hashent ? hashent->muxinfo.cell_count : 0;
}

unsigned circuitmux_num_cells(const circuitmux_t *cmux) {
  vek_assert(cmux);
  // Uses the queue's length rather than the balance: 5 circuit cells and 2 queued DESTROYs give 7.
  return cmux->n_cells + static_cast<unsigned>(cmux->destroy_cell_queue.n);
}

unsigned circuitmux_num_active_circuits(const circuitmux_t *cmux) {
  vek_assert(cmux);
  return cmux->n_active_circuits;
}

unsigned circuitmux_num_circuits(const circuitmux_t *cmux) {
  vek_assert(cmux);
  return cmux->n_circuits;
}

void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ,
                              unsigned n) {
  vek_assert(cmux);
  vek_assert(circ);
  chanid_circid_muxinfo_t *hashent = find_entry(cmux, circ);
  vek_assert(hashent);
  // The policy learns the new count while the entry still holds the old one. Any active or
  // inactive notice follows from entry_set_count, after the totals have changed.
  if (cmux->policy && cmux->policy->notify_set_n_cells)
    cmux->policy->notify_set_n_cells(cmux, cmux->policy_data, circ,
                                     hashent->muxinfo.policy_data, n);
  entry_set_count(cmux, circ, hashent, n);
}

void circuitmux_clear_num_cells(circuitmux_t *cmux, circuit_t *circ) {
  circuitmux_set_num_cells(cmux, circ, 0);
}

circuit_t *circuitmux_get_first_active_circuit(
    circuitmux_t *cmux, destroy_cell_queue_t **destroy_queue_out) {
  vek_assert(cmux);
  vek_assert(cmux->policy);
  vek_assert(cmux->policy->pick_active_circuit);
  vek_assert(destroy_queue_out);
  *destroy_queue_out = nullptr;
  // A DESTROY goes out if the last turn went to a circuit, or if no circuit has cells. With 2
  // DESTROYs and a busy circuit on a new multiplexer, the order is DESTROY, circuit, DESTROY,
  // circuit.
  if (cmux->destroy_cell_queue.n &&
      (!cmux->last_sent_was_destroy || cmux->n_active_circuits == 0)) {
    *destroy_queue_out = &cmux->destroy_cell_queue;
    // The turn passes when the choice is made, not when the cell is written, so call this once per
    // cell to be sent.
    cmux->last_sent_was_destroy = true;
    return nullptr;
  }
  if (cmux->n_active_circuits == 0) {
    // Active circuits and circuit cells are zero together or not at all; a mismatch means a count
    // changed without its total.
    vek_assert(cmux->n_cells == 0);
    return nullptr;
  }
  vek_assert(cmux->n_cells > 0);
  cmux->last_sent_was_destroy = false;
  chanid_circid_muxinfo_t *hashent = nullptr;
  // The policy must fill in the entry whenever it returns a circuit, as the cache stores the pair
  // unchecked. It may also return null, which passes through to the caller.
  circuit_t *circ =
      cmux->policy->pick_active_circuit(cmux, cmux->policy_data, &hashent);
  // The sender asks for this entry next: found here, it costs no lookup.
  if (circ) {
    cmux->last_found = hashent;
    cmux->last_found_circ = circ;
  }
  return circ;
}

void circuitmux_notify_xmit_cells(circuitmux_t *cmux, circuit_t *circ,
                                  unsigned n) {
  vek_assert(cmux);
  vek_assert(circ);
  if (n == 0)
    return;
  chanid_circid_muxinfo_t *hashent = find_entry(cmux, circ);
  vek_assert(hashent);
  // Reporting more cells than were counted would wrap the unsigned count around to a huge number.
  vek_assert(n <= hashent->muxinfo.cell_count);
  hashent->muxinfo.cell_count -= n;
  cmux->n_cells -= n;
  // Called after the subtraction, so the policy finds the remaining count, but before any inactive
  // notice. When the last 3 of 3 cells go, it first hears of 3 sent, then that the circuit is
  // inactive.
  if (cmux->policy && cmux->policy->notify_xmit_cells)
    cmux->policy->notify_xmit_cells(cmux, cmux->policy_data, circ,
                                    hashent->muxinfo.policy_data, n);
  if (hashent->muxinfo.cell_count == 0) {
    --cmux->n_active_circuits;
    make_circuit_inactive(cmux, circ, hashent);
  }
}

void circuitmux_notify_xmit_destroy(circuitmux_t *cmux) {
  vek_assert(cmux);
  // Adjusts the balances only. Taking the cell off the queue is left to whoever sends it.
  --cmux->destroy_balance;
  --global_destroy_balance;
  log_debug(LD_CIRC,
            "Cmux at %p sent a destroy, cmux counter is now %ld, global "
            "counter is now %ld",
            static_cast<void *>(cmux), static_cast<long>(cmux->destroy_balance),
            static_cast<long>(global_destroy_balance));
}

void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux,
                                    uint32_t circ_id, uint8_t reason) {
  vek_assert(chan);
  vek_assert(cmux);
  destroy_cell_queue_append(&cmux->destroy_cell_queue, circ_id, reason);
  // Both balances are raised before the flush below, which may send this cell and lower them
  // again.
  ++cmux->destroy_balance;
  ++global_destroy_balance;
  log_debug(LD_CIRC,
            "Cmux at %p queued a destroy for circ %u, cmux counter is now "
            "%ld, global counter is now %ld",
            static_cast<void *>(cmux), static_cast<unsigned>(circ_id),
            static_cast<long>(cmux->destroy_balance),
            static_cast<long>(global_destroy_balance));
  // With no writes pending on the channel, nothing else might prompt it to send, so one cell is
  // flushed right away.
  if (!channel_has_queued_writes(chan)) {
    log_debug(LD_GENERAL, "Primed a buffer.");
    channel_flush_from_first_active_circuit(chan, 1);
  }
  // What the priming write left waits for the scheduler like any queued
  // cell; untold, the channel would stay out of its pending set until
  // unrelated traffic reached it.
  if (cmux->destroy_cell_queue.n > 0)
    scheduler_channel_has_waiting_cells(chan);
}

int64_t circuitmux_count_queued_destroy_cells(const channel_t *chan,
                                              const circuitmux_t *cmux) {
  vek_assert(chan);
  vek_assert(cmux);
  const int64_t n = cmux->destroy_balance;
  const int64_t queue_size = cmux->destroy_cell_queue.n;
  int64_t manual_total = 0;
  int64_t manual_total_in_map = 0;
  for (const destroy_cell_t *cell = cmux->destroy_cell_queue.head; cell;
       cell = cell->next) {
    ++manual_total;
    // An id should stay in use on the channel until its DESTROY is sent, so every queued cell is
    // expected to count here as well.
    if (circuit_id_in_use_on_channel(cell->circid,
                                     const_cast<channel_t *>(chan)))
      ++manual_total_in_map;
  }
  // Two queued cells should give 2 four times. If one id had already been released, the last
  // number would be 1; that is logged, and the balance is returned all the same.
  if (n != queue_size || n != manual_total || n != manual_total_in_map) {
    log_warn(LD_BUG,
             "  Discrepancy in counts for queued destroy cells on "
             "circuitmux. n=%ld. queue_size=%ld. manual_total=%ld. "
             "manual_total_in_map=%ld.",
             static_cast<long>(n), static_cast<long>(queue_size),
             static_cast<long>(manual_total),
             static_cast<long>(manual_total_in_map));
  }
  return n;
}

void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux,
                                              channel_t *chan) {
  vek_assert(cmux);
  vek_assert(chan);
  // Releases the ids but leaves the cells queued. It has to run before the multiplexer is freed,
  // since that empties the queue and the ids would no longer be known.
  for (const destroy_cell_t *cell = cmux->destroy_cell_queue.head; cell;
       cell = cell->next)
    channel_mark_circid_usable(chan, cell->circid);
}

int circuitmux_compare_muxes(circuitmux_t *cmux_1, circuitmux_t *cmux_2) {
  vek_assert(cmux_1);
  vek_assert(cmux_2);
  if (cmux_1 == cmux_2)
    return 0;
  // Policy data can only be compared by the policy that made it, so different policies, or none,
  // count as a tie.
  if (cmux_1->policy && cmux_1->policy == cmux_2->policy &&
      cmux_1->policy->cmp_cmux)
    return cmux_1->policy->cmp_cmux(cmux_1, cmux_1->policy_data, cmux_2,
                                    cmux_2->policy_data);
  return 0;
}

void circuitmux_assert_okay(circuitmux_t *cmux) {
  vek_assert(cmux);
  unsigned n_active = 0;
  unsigned n_cells = 0;
  for (const auto &[key, hashent] : cmux->chanid_circid_map) {
    vek_assert(key == hashent->key);
    vek_assert(key.circ_id != 0);
    vek_assert(hashent->muxinfo.direction == CELL_DIRECTION_IN ||
               hashent->muxinfo.direction == CELL_DIRECTION_OUT);
    vek_assert(!hashent->muxinfo.policy_data ||
               (cmux->policy && cmux->policy->alloc_circ_data));
    // The comparison adds 1 for an entry with cells and 0 for one without, rebuilding the active
    // total independently of the stored one.
    n_active += hashent->muxinfo.cell_count > 0;
    n_cells += hashent->muxinfo.cell_count;
  }
  vek_assert(cmux->n_circuits == cmux->chanid_circid_map.size());
  vek_assert(cmux->n_active_circuits == n_active);
  vek_assert(cmux->n_cells == n_cells);
  // Not an equality, because a DESTROY may have left the queue without having been reported as
  // sent yet.
  vek_assert(cmux->destroy_balance >= cmux->destroy_cell_queue.n);
}
