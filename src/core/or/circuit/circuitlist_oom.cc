// The out-of-memory killer: when queued cells and buffers pass the memory
// limit, the circuits and connections holding the oldest data go first,
// in one merged walk, until enough memory is reclaimed.
#include <algorithm>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_cache.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/compress/compress_lzma.h"
#include "lib/compress/compress_zlib.h"
#include "lib/compress/compress_zstd.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/container/smartlist.h"
#include "lib/time/compat_time.h"

namespace {

// The stamp the sort comparators measure ages against.
uint32_t oom_now = 0;

// The head cell stands for the whole queue, so no walk is needed. The subtraction is unsigned and
// survives a wrap of the stamp: inserted at 0xFFFFFFF0 and read at 0x10, a cell is 0x20 old. An
// empty queue gives 0, the same as a cell queued at this very stamp.
uint32_t cell_queue_age(const cell_queue_t *queue, uint32_t now) {
  return queue->head ? now - queue->head->inserted_timestamp : 0;
}

// The older side decides: a connection whose outbuf has stalled counts as stalled however fresh
// its inbuf is.
uint32_t conn_get_buffer_age(const connection_t *conn, uint32_t now) {
  return std::max(buf_get_oldest_chunk_timestamp(conn->inbuf, now),
                  buf_get_oldest_chunk_timestamp(conn->outbuf, now));
}

uint32_t buffer_age_or_zero(const buf_t *buf, uint32_t now) {
  return buf ? buf_get_oldest_chunk_timestamp(buf, now) : 0;
}

// Accepts null because a stream's linked_conn may be unset; the resulting 0 can never win the
// callers' max.
uint32_t conn_age_or_zero(const connection_t *conn, uint32_t now) {
  if (!conn)
    return 0;
  return std::max(buffer_age_or_zero(conn->inbuf, now),
                  buffer_age_or_zero(conn->outbuf, now));
}

// The two circuit kinds keep their stream list in different fields, but both lists chain through
// next_stream. With no streams the result is null and the callers' loops do nothing.
edge_connection_t *circuit_first_stream(circuit_t *circ) {
  if (CIRCUIT_IS_ORIGIN(circ))
    return TO_ORIGIN_CIRCUIT(circ)->p_streams;
  return TO_OR_CIRCUIT(circ)->n_streams;
}

// Linked connections count too, because killing the circuit empties their buffers as well;
// marked_circuit_free_stream_bytes walks the same pairs.
uint32_t circuit_max_queued_data_age(circuit_t *circ, uint32_t now) {
  uint32_t age = 0;
  for (edge_connection_t *s = circuit_first_stream(circ); s;
       s = s->next_stream) {
    age = std::max(age, conn_age_or_zero(&s->base_, now));
    age = std::max(age, conn_age_or_zero(s->base_.linked_conn, now));
  }
  return age;
}

// The oldest of all queues and stream buffers wins: cells aged 300 and 500 with stream data aged
// 200 give 500.
uint32_t circuit_max_queued_item_age(circuit_t *circ, uint32_t now) {
  uint32_t cell_age = cell_queue_age(&circ->n_chan_cells, now);
  // Kept apart from the age because a cell queued at this stamp also has age 0. Without the flag,
  // a relay circuit holding only fresh cells would pass for idle and be ranked by its creation
  // stamp.
  bool queued = circ->n_chan_cells.n > 0;
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    const cell_queue_t *p_queue = &TO_OR_CIRCUIT(circ)->p_chan_cells;
    cell_age = std::max(cell_age, cell_queue_age(p_queue, now));
    queued = queued || p_queue->n > 0;
  }
  const uint32_t age =
      std::max(cell_age, circuit_max_queued_data_age(circ, now));
  // An idle relay circuit still costs memory: it counts as old as it is.
  if (age == 0 && !CIRCUIT_IS_ORIGIN(circ) && !queued)
    return now - circ->created_stamp;
  // An origin circuit with nothing queued ends up here with 0, so it sorts behind every circuit
  // that has an age.
  return age;
}

// Orders descending, so the oldest comes first. It reads the cached oom_queue_age, which
// circuits_handle_oom must fill in for the whole list before sorting; working it out here would
// walk the streams again at each comparison.
int circuits_compare_by_oldest_queued_item_(const void **a, const void **b) {
  const auto *c1 = static_cast<const circuit_t *>(*a);
  const auto *c2 = static_cast<const circuit_t *>(*b);
  if (c1->oom_queue_age == c2->oom_queue_age)
    return 0;
  return c1->oom_queue_age < c2->oom_queue_age ? 1 : -1;
}

// The comparator signature has no room for a stamp, so it comes through oom_now. That value must
// stay fixed during a sort, or two comparisons of the same pair could disagree.
int conns_compare_by_buffer_age_(const void **a, const void **b) {
  const uint32_t age1 =
      conn_get_buffer_age(static_cast<const connection_t *>(*a), oom_now);
  const uint32_t age2 =
      conn_get_buffer_age(static_cast<const connection_t *>(*b), oom_now);
  if (age1 == age2)
    return 0;
  return age1 < age2 ? 1 : -1;
}

// Empties CONN's buffers; the bytes they held.
size_t conn_clear_bufs(connection_t *conn) {
  if (!conn)
    return 0;
  size_t freed = 0;
  if (conn->inbuf) {
    // Measured before the clear, since the figure wanted is what the buffer held until now.
    freed += buf_allocation(conn->inbuf);
    buf_clear(conn->inbuf);
  }
  if (conn->outbuf) {
    freed += buf_allocation(conn->outbuf);
    buf_clear(conn->outbuf);
  }
  return freed;
}

// Kills one connection for memory; the bytes reclaimed.
size_t single_conn_free_bytes(connection_t *conn) {
  // A connection already marked keeps its end reason, but its buffers are still emptied below.
  if (!conn->marked_for_close) {
    // Only these two types are edge connections, so only for them is the TO_EDGE_CONN conversion
    // valid.
    if (conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP)
      TO_EDGE_CONN(conn)->end_reason = END_STREAM_REASON_RESOURCELIMIT;
    connection_mark_for_close(conn);
  }
  size_t freed = conn_clear_bufs(conn);
  if (conn->type == CONN_TYPE_DIR) {
    dir_connection_t *dir_conn = TO_DIR_CONN(conn);
    if (dir_conn->compress_state) {
      // The size has to be read while the state still exists.
      freed += vek_compress_state_size(dir_conn->compress_state);
      vek_compress_free(dir_conn->compress_state);
    }
  }
  return freed;
}

// Frees the cells queued on both sides of the marked CIRC.
void marked_circuit_free_cells(circuit_t *circ) {
  // Each clear is followed by a multiplexer update for that direction, so that the channel does
  // not go on scheduling cells that are gone. A side without a channel needs no update.
  cell_queue_clear(&circ->n_chan_cells);
  if (circ->n_chan)
    update_circuit_on_cmux_(circ, CELL_DIRECTION_OUT, __FILE__, __LINE__);
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    cell_queue_clear(&or_circ->p_chan_cells);
    if (or_circ->p_chan)
      update_circuit_on_cmux_(circ, CELL_DIRECTION_IN, __FILE__, __LINE__);
  }
}

// Only buffers are emptied here; the streams themselves are not marked for close.
size_t marked_circuit_free_stream_bytes(circuit_t *circ) {
  size_t freed = 0;
  for (edge_connection_t *s = circuit_first_stream(circ); s;
       s = s->next_stream) {
    freed += conn_clear_bufs(&s->base_);
    freed += conn_clear_bufs(s->base_.linked_conn);
  }
  return freed;
}

// Kills CIRC for memory; the bytes reclaimed. A circuit that stays open
// (padding keeps it) frees nothing but its streams' buffers.
size_t kill_circuit_for_oom(circuit_t *circ) {
  // The counts are taken up front because the queues are emptied before the total is added up.
  // With 100 cells on the n side and 50 on the p side, 150 times the cost of a packed cell is
  // credited.
  size_t n_cells = size_t(circ->n_chan_cells.n);
  size_t half_bytes = 0;
  if (!CIRCUIT_IS_ORIGIN(circ))
    n_cells += size_t(TO_OR_CIRCUIT(circ)->p_chan_cells.n);
  else if (TO_ORIGIN_CIRCUIT(circ)->half_streams)
    half_bytes = HALF_EDGE_ALLOCATION *
                 size_t(smartlist_len(TO_ORIGIN_CIRCUIT(circ)->half_streams));
  size_t circ_bytes = 0;
  if (!circ->marked_for_close) {
    circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
    // The flag is tested again because marking can leave the circuit open. The structure's own
    // size is credited only when this call did the marking.
    if (circ->marked_for_close && !CIRCUIT_IS_ORIGIN(circ))
      circ_bytes = OR_CIRCUIT_ALLOCATION;
  }
  size_t freed = marked_circuit_free_stream_bytes(circ);
  // A circuit still open keeps its queued cells, so neither they nor the half-stream bytes may be
  // counted.
  if (!circ->marked_for_close) {
    log_warn(LD_BUG, "Called on non-marked circuit");
    return freed;
  }
  marked_circuit_free_cells(circ);
  return freed + n_cells * packed_cell_mem_cost() + half_bytes + circ_bytes +
         conflux_get_circ_bytes_allocation(circ);
}

// Sorts the connection array oldest buffer first, fixing the indexes.
smartlist_t *sort_connections_by_buffer_age(uint32_t now) {
  // This is the global array itself, not a copy, so the sort reorders it for the whole program.
  smartlist_t *conns = get_connection_array();
  oom_now = now;
  smartlist_sort(conns, conns_compare_by_buffer_age_);
  // Each connection stores its own slot number, and after the sort these must be rewritten or they
  // would point at other connections.
  for (int i = 0; i < smartlist_len(conns); ++i)
    static_cast<connection_t *>(smartlist_get(conns, i))->conn_array_index = i;
  return conns;
}

// Running totals of one pass, shared by both kinds of kill. Only the recovered bytes decide when
// to stop; the counts feed the final log line.
struct oom_tally_t {
  size_t recovered = 0;
  int circuits_killed = 0;
  int dirconns_killed = 0;
  int edgeconns_killed = 0;
};

// Kills, from *CONN_IDX on, the connections whose buffers are at least AGE
// old; true once TO_RECOVER bytes are back.
bool kill_connections_older_than(smartlist_t *conns, int *conn_idx,
                                 uint32_t age, uint32_t now,
                                 size_t to_recover, oom_tally_t *tally) {
  // The index belongs to the caller, so each call resumes where the last one stopped. With buffer
  // ages 900, 600, 400 and circuit ages 700, 500, the first call handles 900 and the second 600.
  for (; *conn_idx < smartlist_len(conns); ++*conn_idx) {
    connection_t *conn =
        static_cast<connection_t *>(smartlist_get(conns, *conn_idx));
    // The array is sorted oldest first, so everything behind this entry is too young as well. The
    // index stays here for the next, younger circuit.
    if (conn_get_buffer_age(conn, now) < age)
      return false;
    const bool is_edge =
        conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP;
    // Linked directory connections are passed over here; their buffers are emptied through the
    // stream they are linked to.
    const bool is_dir = conn->type == CONN_TYPE_DIR && !conn->linked_conn;
    if (!is_edge && !is_dir)
      continue;
    tally->recovered += single_conn_free_bytes(conn);
    if (is_dir)
      ++tally->dirconns_killed;
    else
      ++tally->edgeconns_killed;
    if (tally->recovered >= to_recover) {
      // Returning skips the loop's own increment, so the index is moved past the killed connection
      // by hand.
      ++*conn_idx;
      return true;
    }
  }
  return false;
}

}  // namespace

size_t circuits_handle_oom(size_t current_allocation) {
  log_notice(LD_GENERAL,
             "We're low on memory (cell queues total alloc: %zu buffer total "
             "alloc: %zu, vek compress total alloc: %zu (zlib: %zu, zstd: "
             "%zu, lzma: %zu), rendezvous cache total alloc: %zu, relay "
             "circuits total alloc: %zu). Killing circuits with"
             "over-long queues. (This behavior is controlled by "
             "MaxMemInQueues.)",
             cell_queues_get_total_allocation(), buf_get_total_allocation(),
             vek_compress_get_total_allocation(),
             vek_zlib_get_total_allocation(), vek_zstd_get_total_allocation(),
             vek_lzma_get_total_allocation(), hs_cache_get_total_allocation(),
             or_circuit_get_total_allocation());

  // Aiming at 90% of the limit leaves headroom before the next run: with a limit of 1000 MB and
  // 1050 MB in use, the target is 900 MB and 150 MB must go.
  const size_t target = size_t(double(get_options()->MaxMemInQueues_) * 0.9);
  // Also keeps the unsigned subtraction below from wrapping.
  if (current_allocation <= target)
    return 0;
  const size_t to_recover = current_allocation - target;
  // One stamp serves both lists, so circuit and connection ages can be compared with each other.
  const uint32_t now = monotime_coarse_get_stamp();

  smartlist_t *circlist = circuit_get_global_list();
  for (circuit_t *circ : smartlist_items<circuit_t>(circlist))
    circ->oom_queue_age = circuit_max_queued_item_age(circ, now);
  smartlist_sort(circlist, circuits_compare_by_oldest_queued_item_);
  for (int i = 0; i < smartlist_len(circlist); ++i)
    static_cast<circuit_t *>(smartlist_get(circlist, i))->global_list_index = i;
  smartlist_t *conns = sort_connections_by_buffer_age(now);

  oom_tally_t tally;
  int conn_idx = 0;
  for (circuit_t *circ : smartlist_items<circuit_t>(circlist)) {
    // Connections at least as old as this circuit go before it; on equal ages the connection dies
    // first.
    if (kill_connections_older_than(conns, &conn_idx, circ->oom_queue_age,
                                    now, to_recover, &tally))
      break;
    tally.recovered += kill_circuit_for_oom(circ);
    ++tally.circuits_killed;
    if (tally.recovered >= to_recover)
      break;
  }

  log_notice(LD_GENERAL,
             "Removed %zu bytes by killing %d circuits; "
             "%d circuits remain alive. Also killed %d non-linked directory "
             "connections. Killed %d edge connections",
             tally.recovered, tally.circuits_killed,
             smartlist_len(circlist) - tally.circuits_killed,
             tally.dirconns_killed, tally.edgeconns_killed);
  // Can fall short of the goal when both lists run out of things to kill.
  return tally.recovered;
}
