// Circuit ids on a channel and the delivery of a circuit's create cell.
#include <cinttypes>
#include <cstring>

#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Upper bound on the random draws for one id. On a crowded channel the search gives up after this
// many instead of looping on, and the warning's counts cover just these draws: in_use plus
// pending_destroy is 64 by then.
constexpr int MAX_CIRCID_ATTEMPTS = 64;

// What the failed attempts found, for the warning.
struct circid_survey_t {
  // Ids for which circuit_id_in_use_on_channel() answered 1.
  unsigned in_use = 0;
  // Ids that got some other nonzero answer. They are not free yet either, and their waiting times
  // feed the two age fields.
  unsigned pending_destroy = 0;
  // The part of pending_destroy that has no recorded time, so it adds nothing to the ages.
  unsigned marked_bogusly = 0;
  time_t total_age = 0;
  time_t max_age = 0;
};

// The limiter lives in the channel, so one exhausted channel does not silence the warning for
// another. A null suffix means the message is suppressed this time; otherwise the suffix is a heap
// string that must be freed here.
void warn_circ_ids_exhausted(channel_t *chan, const circid_survey_t &s) {
  char *suffix =
      rate_limit_log(&chan->last_warned_circ_ids_exhausted, approx_time());
  if (!suffix)
    return;
  // When all failed draws hit ids of live circuits there is no pending destroy to average over,
  // and the division would be by zero.
  const long avg =
      s.pending_destroy ? long(s.total_age / s.pending_destroy) : 0;
  log_warn(LD_CIRC,
           "No unused circIDs found on channel %s wide circID support, with "
           "%u inbound and %u outbound circuits. Found %u circuit IDs in use "
           "by circuits, and %u with pending destroy cells. (%u of those "
           "were marked bogusly.) The ones with pending destroy cells have "
           "been marked unusable for an average of %ld seconds and a "
           "maximum of %ld seconds. This channel is %ld seconds old. "
           "Failing a circuit.%s",
           chan->wide_circ_ids ? "with" : "without", chan->num_p_circuits,
           chan->num_n_circuits, s.in_use, s.pending_destroy,
           s.marked_bogusly, avg, long(s.max_age),
           long(approx_time() - chan->timestamp_created), suffix);
  vek_free_(suffix);
  if (chan->cmux) {
    log_warn(LD_CIRC,
             "  Circuitmux on this channel has %u circuits, of which %u are "
             "active. It says it has %" PRId64 " destroy cells queued.",
             circuitmux_num_circuits(chan->cmux),
             circuitmux_num_active_circuits(chan->cmux),
             circuitmux_count_queued_destroy_cells(chan, chan->cmux));
    channel_dump_statistics(chan, LOG_WARN);
  } else {
    log_warn(LD_BUG, "  This channel somehow has no cmux on it!");
  }
}

}  // namespace

uint32_t get_unique_circ_id_by_chan(channel_t *chan) {
  vek_assert(chan);
  // Such a channel has no half of the id space assigned to it, so there is nothing to draw from.
  if (chan->circ_id_type == CIRC_ID_TYPE_NEITHER) {
    log_warn(LD_BUG,
             "Trying to pick a circuit ID for a connection from a client "
             "with no identity.");
    return 0;
  }
  // The top bit says which end of the channel chose an id, so both ends can pick at the same
  // moment without a clash. On a narrow channel of the higher type, space is 0x8000: a draw whose
  // low 15 bits are 0x1234 becomes 0x9234, while the lower type would use 0x1234.
  const uint32_t space = chan->wide_circ_ids ? 1u << 31 : 1u << 15;
  const uint32_t top_bit =
      chan->circ_id_type == CIRC_ID_TYPE_HIGHER ? space : 0;
  circid_survey_t survey;
  for (int attempt = 0; attempt < MAX_CIRCID_ATTEMPTS; ++attempt) {
    uint32_t low = 0;
    // Zero low bits are drawn again, because in the lower half they would give id 0, which callers
    // read as failure.
    while (low == 0) {
      uint32_t draw;
      crypto_rand(reinterpret_cast<char *>(&draw), sizeof(draw));
      low = draw & (space - 1);
    }
    const uint32_t id = low | top_bit;
    // 0 means free; the other answers cost one attempt each and are only tallied.
    const int in_use = circuit_id_in_use_on_channel(id, chan);
    if (in_use == 0)
      return id;
    if (in_use == 1) {
      ++survey.in_use;
      continue;
    }
    ++survey.pending_destroy;
    const time_t since = circuit_id_when_marked_unusable_on_channel(id, chan);
    if (since == 0) {
      ++survey.marked_bogusly;
    } else {
      const time_t age = approx_time() - since;
      survey.total_age += age;
      if (age > survey.max_age)
        survey.max_age = age;
    }
  }
  warn_circ_ids_exhausted(chan, survey);
  return 0;
}

int circuit_deliver_create_cell(circuit_t *circ,
                                const create_cell_t *create_cell,
                                int relayed) {
  vek_assert(circ);
  vek_assert(circ->n_chan);
  vek_assert(create_cell);
  vek_assert(create_cell->cell_type == CELL_CREATE ||
             create_cell->cell_type == CELL_CREATE_FAST ||
             create_cell->cell_type == CELL_CREATE2);
  channel_t *chan = circ->n_chan;
  const uint32_t id = get_unique_circ_id_by_chan(chan);
  if (!id) {
    // Being static, this limiter is shared by all channels, unlike the per-channel one used when
    // the search is exhausted.
    static ratelim_t circid_warning = ratelim_init(9600);
    log_fn_ratelim(&circid_warning, LOG_WARN, LD_CIRC,
                   "failed to get unique circID.");
    circ->n_chan = nullptr;
    return -1;
  }
  if (!chan->is_canonical)
    vek_assert_nonfatal_once(chan->is_canonical);
  cell_t cell;
  // Clears the whole cell first, so bytes the formatter does not write go out as zeros and not as
  // old stack contents.
  memset(&cell, 0, sizeof(cell));
  const int r = relayed ? create_cell_format_relayed(&cell, create_cell)
                        : create_cell_format(&cell, create_cell);
  if (r < 0) {
    log_warn(LD_CIRC, "Couldn't format create cell");
    circ->n_chan = nullptr;
    return -1;
  }
  log_debug(LD_CIRC, "Chosen circID %u.", unsigned(id));
  // The id is tied to the circuit only after formatting succeeded, so the failures above have no
  // id to undo, just n_chan to clear. It comes before queueing because the cell must carry the id
  // the circuit is registered under.
  circuit_set_n_circid_chan(circ, id, chan);
  cell.circ_id = id;
  if (append_cell_to_circuit_queue(circ, chan, &cell, CELL_DIRECTION_OUT, 0) <
      0)
    return -1;
  // A circuit relayed for a client ends here; the build clock and the client timestamp below
  // concern our own circuits.
  if (!CIRCUIT_IS_ORIGIN(circ))
    return 0;
  origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
  // The first hop is still CLOSED here because circuit_send_first_onion_skin() changes its state
  // only after this call. Restarting the clock now leaves the time spent waiting for the channel
  // out of the measured build time.
  if (origin->cpath && origin->cpath->state == CPATH_STATE_CLOSED) {
    if (chan->state != CHANNEL_STATE_OPEN) {
      log_warn(LD_CIRC,
               "Got first hop for a circuit without an opened channel. "
               "State: %s.",
               channel_state_to_string(chan->state));
      vek_assert_nonfatal_once(chan->state == CHANNEL_STATE_OPEN);
    }
    vek_gettimeofday(&circ->build_began_at);
  }
  channel_timestamp_client(chan);
  return 0;
}
