// TLS channels: the casts, outgoing and incoming channels, the listener,
// and the mirroring of OR-connection state onto the channel.
#include "core/or/channel/channeltls.h"

#include "app/config/resolve_addr.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channeltls_internal.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/channel/connection_or.h"
#include "core/or/dos/dos.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/sched/scheduler.h"
#include "feature/client/entrynodes.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Null until channel_tls_start_listener() sets it, and null again once listener_close_method() has
// run on that listener, so a later start would build a new one.
channel_listener_t *channel_tls_listener = nullptr;

// Placement new starts the object's lifetime in storage from the project's own allocator. The
// common init has to run before the channel is used: channel_tls_handle_incoming() calls the
// get_transport_name slot soon after this returns.
channel_tls_t *channel_tls_alloc(void) {
  auto *tlschan = new (vek_malloc_zero(sizeof(channel_tls_t))) channel_tls_t{};
  channel_tls_common_init(tlschan);
  return tlschan;
}

// Marks CHAN local or remote by ADDR, logging as WHAT ("outgoing" ...).
void set_local_mark(channel_t *chan, const vek_addr_t *addr,
                    const char *what) {
  const bool local = is_local_to_resolve_addr(addr);
  log_debug(LD_CHANNEL, "Marking new %s channel %lu at %p as %s", what,
            channel_log_id(chan), static_cast<void *>(chan),
            local ? "local" : "remote");
  if (local)
    channel_mark_local(chan);
  else
    channel_mark_remote(chan);
}

// The close slot of the listener. It moves the state through CLOSING to CLOSED and drops the
// queued channels on the way; a listener in CLOSED or ERROR keeps that state, since both changes
// are skipped for it.
void listener_close_method(channel_listener_t *listener) {
  vek_assert(listener);
  // The static pointer is cleared first, and just for the listener it names.
  // channel_tls_free_all() asserts that this has happened.
  if (listener == channel_tls_listener) channel_tls_listener = nullptr;
  if (listener->state != CHANNEL_LISTENER_STATE_CLOSING &&
      listener->state != CHANNEL_LISTENER_STATE_CLOSED &&
      listener->state != CHANNEL_LISTENER_STATE_ERROR)
    channel_listener_change_state(listener, CHANNEL_LISTENER_STATE_CLOSING);
  // Queued channels are marked for close, not freed here; what is freed is the list that held
  // them.
  if (listener->incoming_list) {
    for (auto *chan : smartlist_items<channel_t>(listener->incoming_list))
      channel_mark_for_close(chan);
    smartlist_free(listener->incoming_list);
  }
  if (listener->state != CHANNEL_LISTENER_STATE_CLOSED &&
      listener->state != CHANNEL_LISTENER_STATE_ERROR)
    channel_listener_change_state(listener, CHANNEL_LISTENER_STATE_CLOSED);
}

const char *listener_describe_transport_method(channel_listener_t *) {
  return "TLS channel (listening)";
}

}  // namespace

channel_t *channel_tls_to_base(channel_tls_t *chan) {
  return chan ? &chan->base_ : nullptr;
}

const channel_t *channel_tls_to_base_const(const channel_tls_t *chan) {
  return chan ? &chan->base_ : nullptr;
}

channel_tls_t *channel_tls_from_base(channel_t *chan) {
  if (!chan) return nullptr;
  // The tag proves that this generic channel sits inside a channel_tls_t. The cast below also
  // needs base_ to stay the first member, so that both addresses are equal.
  vek_assert(chan->magic == 0x8a192427U);
  return reinterpret_cast<channel_tls_t *>(chan);
}

const channel_tls_t *channel_tls_from_base_const(const channel_t *chan) {
  if (!chan) return nullptr;
  vek_assert(chan->magic == 0x8a192427U);
  return reinterpret_cast<const channel_tls_t *>(chan);
}

channel_tls_t *channel_tls_connect(const vek_addr_t *addr, uint16_t port,
                                   const char *id_digest,
                                   const ed25519_public_key_t *ed_id,
                                   circuit_guard_state_t *guard_state,
                                   int for_origin_circuits) {
  channel_tls_t *tlschan = channel_tls_alloc();
  channel_t *chan = &tlschan->base_;
  log_debug(LD_CHANNEL,
            "In channel_tls_connect() for channel %p (global id %lu)",
            static_cast<void *>(tlschan), channel_log_id(chan));
  // The local mark and the direction are set before registration, so a registered channel already
  // carries both.
  set_local_mark(chan, addr, "outgoing");
  channel_mark_outgoing(chan);
  chan->guard_handle = entry_guard_handle_from_state(guard_state);
  // The connection is handed the channel so that it can refer back to it, while the channel's own
  // pointer is filled in below from the result. Registration waits for a launched connection,
  // which spares the failure path from unregistering.
  or_connection_t *conn = connection_or_connect(addr, port, id_digest, ed_id,
                                                tlschan, for_origin_circuits);
  if (conn) {
    tlschan->conn = conn;
    log_debug(LD_CHANNEL, "Got orconn %p for channel with global id %lu",
              static_cast<void *>(tlschan->conn), channel_log_id(chan));
    channel_register(chan);
    return tlschan;
  }
  // The launch failed: the channel was never registered, so it goes here.
  if (tlschan->conn) {
    // A connection still attached must lose its pointer to the channel before the channel is
    // freed, or it would be left pointing at released memory.
    tlschan->conn->chan = nullptr;
    tlschan->conn = nullptr;
  }
  // The reason and the ERROR state are recorded, and the cancellation noted, while the channel
  // still exists; freeing it comes last.
  chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
  if (chan->state != CHANNEL_STATE_ERROR)
    channel_change_state(chan, CHANNEL_STATE_ERROR);
  channel_note_establishment_cancelled(chan);
  channel_free_(chan);
  return nullptr;
}

channel_t *channel_tls_handle_incoming(or_connection_t *orconn) {
  vek_assert(orconn);
  vek_assert(!orconn->chan);
  channel_tls_t *tlschan = channel_tls_alloc();
  channel_t *chan = &tlschan->base_;
  // Both directions are linked before the channel is registered, because code that starts from
  // either object expects to reach the other.
  tlschan->conn = orconn;
  orconn->chan = tlschan;
  set_local_mark(chan, &orconn->base_.addr, "incoming");
  channel_mark_incoming(chan);
  channel_register(chan);
  char *transport_name = nullptr;
  // A failed lookup leaves the name null, so the statistics and the connection-limit code below
  // get a null name and not a half-set one.
  if (chan->get_transport_name(chan, &transport_name) < 0)
    transport_name = nullptr;
  geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &orconn->base_.addr,
                         transport_name, approx_time());
  dos_new_client_conn(orconn, transport_name);
  // The name belongs to this function and is released after both calls have used it.
  vek_free(transport_name);
  return chan;
}

channel_listener_t *channel_tls_get_listener(void) {
  return channel_tls_listener;
}

channel_listener_t *channel_tls_start_listener(void) {
  // Repeated calls return the same listener, so callers need not check whether one exists.
  if (channel_tls_listener) return channel_tls_listener;
  auto *listener = new (vek_malloc_zero(sizeof(channel_listener_t)))
      channel_listener_t{};
  channel_init_listener(listener);
  // The starting state is written directly, and the two slots are filled before registration, so
  // the registry receives a listener that can already be closed and described.
  listener->state = CHANNEL_LISTENER_STATE_LISTENING;
  listener->close = listener_close_method;
  listener->describe_transport = listener_describe_transport_method;
  channel_tls_listener = listener;
  log_debug(LD_CHANNEL, "Starting TLS channel listener %p with global id %lu",
            static_cast<void *>(listener),
            static_cast<unsigned long>(listener->global_identifier));
  channel_listener_register(listener);
  return listener;
}

void channel_tls_free_all(void) {
  log_debug(LD_CHANNEL, "Shutting down TLS channels...");
  // The local copy is needed because closing sets the static pointer to null while the listener
  // must still be freed. The order is unregister, close, free; the assertion then confirms that
  // the close method ran.
  if (channel_listener_t *listener = channel_tls_listener) {
    log_debug(LD_CHANNEL, "Closing channel_tls_listener with ID %lu at %p.",
              static_cast<unsigned long>(listener->global_identifier),
              static_cast<void *>(listener));
    channel_listener_unregister(listener);
    channel_listener_mark_for_close(listener);
    channel_listener_free(listener);
    vek_assert(!channel_tls_listener);
  }
  channel_tls_free_transport_description();
  log_debug(LD_CHANNEL, "Done shutting down TLS channels");
}

void channel_tls_handle_state_change_on_orconn(channel_tls_t *chan,
                                               or_connection_t *conn,
                                               uint8_t state) {
  vek_assert(chan);
  vek_assert(conn);
  // Both links must agree: a state change arriving while one side is unset or points elsewhere is
  // a fatal error, not something to repair here.
  vek_assert(conn->chan == chan);
  vek_assert(chan->conn == conn);
  channel_t *base = &chan->base_;
  vek_assert(base->state == CHANNEL_STATE_OPENING ||
             base->state == CHANNEL_STATE_OPEN ||
             base->state == CHANNEL_STATE_MAINT ||
             base->state == CHANNEL_STATE_CLOSING);
  if (state == OR_CONN_STATE_OPEN) {
    // A channel already closing stays closing: its connection is going.
    if (base->state == CHANNEL_STATE_CLOSING) return;
    // This covers the first opening as well as a return from MAINT. The scheduler hears of the
    // channel only if the connection has room for at least one cell.
    channel_change_state_open(base);
    if (connection_or_num_cells_writeable(conn) > 0)
      scheduler_channel_wants_writes(base);
  } else if (base->state == CHANNEL_STATE_OPEN) {
    // Losing the open state demotes an open channel to MAINT. A channel in OPENING stays there
    // through the handshake states, and MAINT and CLOSING are likewise left alone.
    channel_change_state(base, CHANNEL_STATE_MAINT);
  }
}

void channel_tls_update_marks(or_connection_t *conn) {
  vek_assert(conn);
  vek_assert(conn->chan);
  channel_t *chan = &conn->chan->base_;
  // The mark is changed only when it differs from the new verdict. For example, a channel marked
  // remote whose address now counts as local is marked local once, and a second call does nothing.
  const bool local = is_local_to_resolve_addr(&conn->base_.addr);
  if (local && !channel_is_local(chan)) {
    log_debug(LD_CHANNEL, "Marking channel %lu at %p as local",
              channel_log_id(chan), static_cast<void *>(chan));
    channel_mark_local(chan);
  } else if (!local && channel_is_local(chan)) {
    log_debug(LD_CHANNEL, "Marking channel %lu at %p as remote",
              channel_log_id(chan), static_cast<void *>(chan));
    channel_mark_remote(chan);
  }
}

void channel_mark_as_used_for_origin_circuit(channel_t *chan) {
  if (BUG(!chan)) return;
  // Channels of another transport are skipped here, because channel_tls_from_base() would abort on
  // their tag.
  if (chan->magic != TLS_CHAN_MAGIC) return;
  channel_tls_t *tlschan = channel_tls_from_base(chan);
  if (tlschan->conn) tlschan->conn->used_for_origin_circuits = 1;
}

// Only the channel's side of the link is cleared. The channel itself lives on, so code that runs
// later must allow for a null conn, as channel_mark_as_used_for_origin_circuit() does.
void channel_tls_forget_conn(channel_tls_t *chan) { chan->conn = nullptr; }
