// The TLS channel's transport operations: what the generic channel asks
// of its OR connection. Methods that need a connection log at info and
// give their "no" answer when it is gone, or abort where the caller must
// never ask without one.
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/relay/cell_queue_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/channeltls_internal.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/channel/connection_or.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

namespace {

// The describe-transport text; each call rebuilds it.
char *transport_description = nullptr;

// Each method below reaches its TLS channel through this or the const overload, so a null channel
// aborts here before the downcast touches it.
channel_tls_t *tls_of(channel_t *chan) {
  vek_assert(chan);
  return channel_tls_from_base(chan);
}

const channel_tls_t *tls_of(const channel_t *chan) {
  vek_assert(chan);
  return channel_tls_from_base_const(chan);
}

// WHAT is the name of the slot that was called. This only logs; the caller still has to return its
// own refusal, which is 0 in the match and write_cell methods but -1 in write_packed_cell_method.
void log_no_conn(const char *what, const channel_t *chan) {
  log_info(LD_CHANNEL,
           "something called %s on a tlschan (%p with ID %lu but no conn",
           what, static_cast<const void *>(chan),
           static_cast<unsigned long>(chan->global_identifier));
}

// Unlinks both directions, so the connection is not left pointing at a channel that is about to go
// away. The connection itself is neither closed nor freed here.
void free_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  if (tlschan->conn) {
    tlschan->conn->chan = nullptr;
    tlschan->conn = nullptr;
  }
}

// With a connection, the close is left to connection_or_close_normally and the channel's state is
// not touched here. Without one nothing else would move the channel on, so it goes straight to
// ERROR.
void close_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  if (tlschan->conn) {
    connection_or_close_normally(tlschan->conn, 1);
    return;
  }
  log_info(LD_CHANNEL, "Tried to close channel_tls_t %p with NULL conn",
           static_cast<void *>(tlschan));
  channel_change_state(chan, CHANNEL_STATE_ERROR);
}

// The returned text belongs to this file and lasts until the next call, for whichever channel that
// is. Callers must not free it, and must copy it before describing a second channel.
const char *describe_transport_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  // On the first call the pointer is still null, so this relies on vek_free accepting null.
  vek_free(transport_description);
  if (tlschan->conn)
    vek_asprintf(&transport_description, "TLS channel (connection %lu)",
                 static_cast<unsigned long>(
                     tlschan->conn->base_.global_identifier));
  else
    transport_description = vek_strdup("TLS channel (no connection)");
  return transport_description;
}

// TLS bytes written per cell byte flushed, held between 1.0 and 2.0. With 1000 cell bytes and 1100
// TLS bytes it gives 1.1; with 500 and 1500 the ratio of 3.0 is cut to 2.0.
double get_overhead_estimate_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(tlschan->conn);
  const uint64_t cells = tlschan->conn->cell_bytes_flushed;
  const uint64_t tls = tlschan->conn->tls_bytes_written;
  double overhead = 1.0;
  // The first test avoids dividing by zero on a link that has flushed no cells. The second leaves
  // 1.0 in place while fewer TLS bytes than cell bytes have been counted, so the estimate cannot
  // drop below one.
  if (cells > 0 && tls >= cells) overhead = double(tls) / double(cells);
  if (overhead > 2.0) overhead = 2.0;
  log_debug(LD_CHANNEL, "Estimated overhead ratio for TLS chan %lu is %f",
            static_cast<unsigned long>(chan->global_identifier), overhead);
  return overhead;
}

// Returns 1 with the address filled in. Without a connection it returns 0, yet still sets the
// output to an unspecified address so the caller never reads an uninitialised one.
int get_remote_addr_method(const channel_t *chan, vek_addr_t *addr_out) {
  const channel_tls_t *tlschan = tls_of(chan);
  vek_assert(addr_out);
  if (!tlschan->conn) {
    vek_addr_make_unspec(addr_out);
    return 0;
  }
  *addr_out = tlschan->conn->base_.addr;
  return 1;
}

// On 0 the caller owns a heap copy of the name and must free it. On -1, when the connection has no
// transport name, the output is left untouched.
int get_transport_name_method(channel_t *chan, char **transport_out) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(transport_out);
  vek_assert(tlschan->conn);
  if (!tlschan->conn->ext_or_transport_name) return -1;
  *transport_out = vek_strdup(tlschan->conn->ext_or_transport_name);
  return 0;
}

// One of the results is a string literal, so callers must not free what they get.
const char *describe_peer_method(const channel_t *chan) {
  const channel_tls_t *tlschan = tls_of(chan);
  if (!tlschan->conn) return "(No connection)";
  return connection_describe_peer(&tlschan->conn->base_);
}

// Looks at the connection's outbuf alone. num_bytes_queued_method reads the same buffer but aborts
// without a connection, where this one answers 0.
int has_queued_writes_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  if (!tlschan->conn) {
    log_info(LD_CHANNEL,
             "something called has_queued_writes on a tlschan (%p with ID "
             "%lu but no conn",
             static_cast<void *>(chan),
             static_cast<unsigned long>(chan->global_identifier));
    return 0;
  }
  return buf_datalen(tlschan->conn->base_.outbuf) > 0;
}

int is_canonical_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  return tlschan->conn ? tlschan->conn->is_canonical : 0;
}

// Tries two addresses in turn: the canonical one if it is set, then the one the connection
// actually uses. A miss on the first is not final, so either is enough for a match.
int matches_extend_info_method(channel_t *chan, extend_info_t *extend_info) {
  channel_tls_t *tlschan = tls_of(chan);
  if (!tlschan->conn) {
    log_no_conn("matches_extend_info", chan);
    return 0;
  }
  const or_connection_t *conn = tlschan->conn;
  if (vek_addr_family(&conn->canonical_addr_port.addr) != AF_UNSPEC &&
      extend_info_has_orport(extend_info, &conn->canonical_addr_port.addr,
                             conn->canonical_addr_port.port))
    return 1;
  return extend_info_has_orport(extend_info, &conn->base_.addr,
                                conn->base_.port);
}

// Compares the address only, not the port, and looks only at the connection's own address. The
// canonical address that matches_extend_info_method also tries is not considered.
int matches_target_method(channel_t *chan, const vek_addr_t *target) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(target);
  if (!tlschan->conn) {
    log_no_conn("matches_target", chan);
    return 0;
  }
  return vek_addr_compare(&tlschan->conn->base_.addr, target, CMP_EXACT) == 0;
}

size_t num_bytes_queued_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(tlschan->conn);
  return buf_datalen(tlschan->conn->base_.outbuf);
}

int num_cells_writeable_method(channel_t *chan) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(tlschan->conn);
  return connection_or_num_cells_writeable(tlschan->conn);
}

// A return of 1 means the cell was handed over for the connection's buffer, not that it has
// reached the peer; 0 means it was not taken.
int write_cell_method(channel_t *chan, cell_t *cell) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(cell);
  if (!tlschan->conn) {
    log_no_conn("write_cell", chan);
    return 0;
  }
  connection_or_write_cell_to_buf(cell, tlschan->conn);
  return 1;
}

// The result convention differs from write_cell_method: here 0 is success and -1 failure, while
// there 1 is success and 0 failure. Callers cannot treat the two slots alike.
int write_packed_cell_method(channel_t *chan, packed_cell_t *packed_cell) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(packed_cell);
  if (!tlschan->conn) {
    log_no_conn("write_packed_cell", chan);
    return -1;
  }
  // A narrow circuit id leaves the last two bytes of the body unsent.
  const size_t len = sizeof(packed_cell->body) - (chan->wide_circ_ids ? 0 : 2);
  // The length comes from the channel's wide_circ_ids, so the cell must have been packed for that
  // same width or the peer would read the stream out of step.
  connection_write_to_buf(packed_cell->body, len, &tlschan->conn->base_);
  return 0;
}

int write_var_cell_method(channel_t *chan, var_cell_t *var_cell) {
  channel_tls_t *tlschan = tls_of(chan);
  vek_assert(var_cell);
  if (!tlschan->conn) {
    log_no_conn("write_var_cell", chan);
    return 0;
  }
  connection_or_write_var_cell_to_buf(var_cell, tlschan->conn);
  return 1;
}

}  // namespace

// The generic set-up comes first so that nothing it initialises can undo the tag, state and slots
// assigned after it.
void channel_tls_common_init(channel_tls_t *tlschan) {
  vek_assert(tlschan);
  channel_t *chan = &tlschan->base_;
  channel_init(chan);
  chan->magic = TLS_CHAN_MAGIC;
  chan->state = CHANNEL_STATE_OPENING;
  chan->free_fn = free_method;
  chan->close = close_method;
  chan->describe_transport = describe_transport_method;
  // This transport has no statistics method, so users of the slot have to test it for null before
  // calling.
  chan->dumpstats = nullptr;
  chan->get_overhead_estimate = get_overhead_estimate_method;
  chan->get_remote_addr = get_remote_addr_method;
  chan->get_transport_name = get_transport_name_method;
  chan->describe_peer = describe_peer_method;
  chan->has_queued_writes = has_queued_writes_method;
  chan->is_canonical = is_canonical_method;
  chan->matches_extend_info = matches_extend_info_method;
  chan->matches_target = matches_target_method;
  chan->num_bytes_queued = num_bytes_queued_method;
  chan->num_cells_writeable = num_cells_writeable_method;
  chan->write_cell = write_cell_method;
  chan->write_packed_cell = write_packed_cell_method;
  chan->write_var_cell = write_var_cell_method;
  // The multiplexer gets its policy here, before the caller has the channel back, so no circuit
  // can be attached to one that still lacks it.
  chan->cmux = circuitmux_alloc();
  if (chan->cmux) circuitmux_set_policy(chan->cmux, &ewma_policy);
}

void channel_tls_free_transport_description(void) {
  vek_free(transport_description);
  // Clearing the pointer keeps a later describe_transport_method call from freeing the same text
  // twice.
  transport_description = nullptr;
}
