// The channel state machine: legal moves, the single engine behind every
// state change, the open actions, and the closing protocol that lets the
// upper and lower layers close a channel without freeing it under each
// other.
#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_registry.h"
#include "core/or/channel/channel_st.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/dos/dos.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/sched/scheduler.h"
#include "feature/client/entrynodes.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The circuit end reason carried by DESTROY cells when a link closes.
constexpr int circ_reason_channel_closed = 8;

// Indexed directly by state value, so the order here, in channel_moves and in the enum must agree.
constexpr const char *channel_state_names[] = {
    "closed", "opening", "open", "temporarily suspended for maintenance",
    "closing", "channel error"};

constexpr const char *listener_state_names[] = {
    "closed", "listening", "closing", "channel listener error"};

// Legal moves: bit T of row F is set when F -> T is allowed.
constexpr uint8_t bit(channel_state_t s) { return uint8_t(1u << s); }
// OPEN has no bit for CLOSED, so a live channel must pass through CLOSING first, while ERROR can
// be entered directly from OPENING, OPEN, MAINT or CLOSING. The empty last row makes ERROR final.
// No row holds its own bit, so repeating the current state is refused too.
constexpr uint8_t channel_moves[CHANNEL_STATE_LAST] = {
    bit(CHANNEL_STATE_OPENING),
    bit(CHANNEL_STATE_OPEN) | bit(CHANNEL_STATE_CLOSING) |
        bit(CHANNEL_STATE_ERROR),
    bit(CHANNEL_STATE_MAINT) | bit(CHANNEL_STATE_CLOSING) |
        bit(CHANNEL_STATE_ERROR),
    bit(CHANNEL_STATE_OPEN) | bit(CHANNEL_STATE_CLOSING) |
        bit(CHANNEL_STATE_ERROR),
    bit(CHANNEL_STATE_CLOSED) | bit(CHANNEL_STATE_ERROR),
    0,
};

constexpr uint8_t lbit(channel_listener_state_t s) {
  return uint8_t(1u << s);
}
constexpr uint8_t listener_moves[CHANNEL_LISTENER_STATE_LAST] = {
    lbit(CHANNEL_LISTENER_STATE_LISTENING),
    lbit(CHANNEL_LISTENER_STATE_CLOSING) | lbit(CHANNEL_LISTENER_STATE_ERROR),
    lbit(CHANNEL_LISTENER_STATE_CLOSED) | lbit(CHANNEL_LISTENER_STATE_ERROR),
    0,
};

bool is_condemned_state(channel_state_t s) {
  return s == CHANNEL_STATE_CLOSING || s == CHANNEL_STATE_CLOSED ||
         s == CHANNEL_STATE_ERROR;
}

// Clears the field so the handle is not released twice. A normal close runs this at CLOSING, in
// channel_closed and at the final state, so entry_guard_handle_release must accept null.
void release_guard(channel_t *chan) {
  entry_guard_handle_release(chan->guard_handle);
  chan->guard_handle = nullptr;
}

// An illegal move fails an assertion, so callers test the current state first. For a closing move
// they also store the reason beforehand.
void channel_change_state_(channel_t *chan, channel_state_t to) {
  vek_assert(chan);
  const channel_state_t from = chan->state;
  vek_assert(channel_state_is_valid(from));
  vek_assert(channel_state_is_valid(to));
  vek_assert(channel_state_can_transition(from, to));
  if (is_condemned_state(to))
    vek_assert(chan->reason_for_closing != CHANNEL_NOT_CLOSING);
  // The guard handle is kept only while the connection attempt is undecided or the channel is in
  // MAINT. Since moving to CLOSING drops it, channel_note_establishment_failure must run while the
  // state is still OPENING to have a guard to blame.
  if (to != CHANNEL_STATE_OPENING && to != CHANNEL_STATE_MAINT)
    release_guard(chan);
  log_debug(LD_CHANNEL,
            "Changing state of channel %p (global ID %lu) from \"%s\" to "
            "\"%s\"",
            static_cast<void *>(chan),
            static_cast<unsigned long>(chan->global_identifier),
            channel_state_to_string(from), channel_state_to_string(to));
  chan->state = to;
  channel_registry_note_state_change(chan, from, to);
  // A normal close comes through here twice, for CLOSING and then for CLOSED or ERROR, so the
  // scheduler must accept a second release. A channel in MAINT may return to OPEN, so it only
  // stops asking for writes.
  if (is_condemned_state(to))
    scheduler_release_channel(chan);
  else if (to == CHANNEL_STATE_MAINT)
    scheduler_channel_doesnt_want_writes(chan);
}

// An incoming client link is counted once for the address statistics and
// the DoS defences.
void note_incoming_client(channel_t *chan) {
  // Only TLS channels stand on an OR connection.
  if (chan->magic != TLS_CHAN_MAGIC) return;
  vek_addr_t remote;
  if (!chan->get_remote_addr(chan, &remote)) return;
  or_connection_t *conn = channel_tls_from_base(chan)->conn;
  // A connection already flagged is left out, which matters because a return from MAINT to OPEN
  // runs the open actions again.
  if (!conn || conn->tracked_for_dos_mitigation) return;
  char *transport_name = nullptr;
  if (chan->get_transport_name &&
      chan->get_transport_name(chan, &transport_name) < 0)
    transport_name = nullptr;
  geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &remote, transport_name,
                         approx_time());
  dos_new_client_conn(conn, transport_name);
  vek_free(transport_name);
}

// Acts only if padding was negotiated or ConnectionPadding is 1. Negotiated padding with the
// option at 0 is disabled. The first matching branch wins, so a non-anonymous service with
// nf_pad_single_onion at 0 gets padding disabled even when reduced padding is also configured.
void apply_padding_options(channel_t *chan) {
  const or_options_t *options = get_options();
  if (!chan->padding_negotiated && options->ConnectionPadding != 1) return;
  if (options->ConnectionPadding == 0) {
    channelpadding_disable_padding_on_channel(chan);
  } else if (hs_service_allow_non_anonymous_connection(options) &&
             !networkstatus_get_param(nullptr, "nf_pad_single_onion", 1, 0,
                                      1)) {
    channelpadding_disable_padding_on_channel(chan);
  } else if (options->ReducedConnectionPadding) {
    channelpadding_reduce_padding_on_channel(chan);
  }
}

// An outgoing channel that opens shows that the network is live and the peer reachable, so both
// are recorded. An incoming channel that is not a client's skips both branches. Padding is settled
// before the waiting circuits are told of the success.
void channel_do_open_actions(channel_t *chan) {
  if (!chan->is_incoming) {
    circuit_build_times_network_is_live(get_circuit_build_times_mutable());
    router_set_status(chan->identity_digest, true);
  } else if (chan->is_client) {
    note_incoming_client(chan);
  }
  apply_padding_options(chan);
  circuit_n_chan_done(chan, 1);
}

}  // namespace

bool channel_state_is_valid(channel_state_t state) {
  return state < CHANNEL_STATE_LAST;
}

bool channel_listener_state_is_valid(channel_listener_state_t state) {
  return state < CHANNEL_LISTENER_STATE_LAST;
}

// The range checks must precede the lookup, since an invalid value would index past the table.
// OPEN to MAINT finds its bit and gives true; OPEN to CLOSED gives false.
bool channel_state_can_transition(channel_state_t from, channel_state_t to) {
  if (!channel_state_is_valid(from) || !channel_state_is_valid(to))
    return false;
  return (channel_moves[from] & bit(to)) != 0;
}

bool channel_listener_state_can_transition(channel_listener_state_t from,
                                           channel_listener_state_t to) {
  if (!channel_listener_state_is_valid(from) ||
      !channel_listener_state_is_valid(to))
    return false;
  return (listener_moves[from] & lbit(to)) != 0;
}

const char *channel_state_to_string(channel_state_t state) {
  if (!channel_state_is_valid(state))
    return "unknown or invalid channel state";
  return channel_state_names[state];
}

const char *channel_listener_state_to_string(channel_listener_state_t state) {
  if (!channel_listener_state_is_valid(state))
    return "unknown or invalid channel listener state";
  return listener_state_names[state];
}

void channel_change_state(channel_t *chan, channel_state_t to) {
  // OPEN must go through channel_change_state_open, or the open actions would be skipped.
  vek_assert(to != CHANNEL_STATE_OPEN);
  channel_change_state_(chan, to);
}

void channel_change_state_open(channel_t *chan) {
  channel_change_state_(chan, CHANNEL_STATE_OPEN);
  channel_do_open_actions(chan);
  // Set last, so the flag still reads 0 during the first opening's actions. channel_closed uses it
  // to tell a channel that never opened from one that did.
  chan->has_been_open = 1;
}

bool channel_is_condemned(const channel_t *chan) {
  vek_assert(chan);
  return is_condemned_state(chan->state);
}

bool channel_is_closed_or_error(const channel_t *chan) {
  vek_assert(chan);
  return chan->state == CHANNEL_STATE_CLOSED ||
         chan->state == CHANNEL_STATE_ERROR;
}

void channel_mark_for_close(channel_t *chan) {
  vek_assert(chan);
  vek_assert(chan->close);
  if (channel_is_condemned(chan)) return;
  log_debug(LD_CHANNEL, "Closing channel %p (global ID %lu) by request",
            static_cast<void *>(chan),
            static_cast<unsigned long>(chan->global_identifier));
  // The order matters: the engine asserts that a reason is set, and the state is CLOSING before
  // the transport is called. If its close operation reports back through
  // channel_close_from_lower_layer, that call returns early and the reason stays
  // CHANNEL_CLOSE_REQUESTED.
  chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
  channel_change_state(chan, CHANNEL_STATE_CLOSING);
  chan->close(chan);
}

namespace {

// Does not call the close operation, because here the transport itself reports the end. A channel
// already closing or finished keeps its first reason.
void close_from_transport(channel_t *chan, channel_close_reason_t reason) {
  vek_assert(chan);
  if (chan->state != CHANNEL_STATE_OPENING &&
      chan->state != CHANNEL_STATE_OPEN && chan->state != CHANNEL_STATE_MAINT)
    return;
  chan->reason_for_closing = reason;
  channel_change_state(chan, CHANNEL_STATE_CLOSING);
}

}  // namespace

void channel_close_from_lower_layer(channel_t *chan) {
  close_from_transport(chan, CHANNEL_CLOSE_FROM_BELOW);
}

void channel_close_for_error(channel_t *chan) {
  close_from_transport(chan, CHANNEL_CLOSE_FOR_ERROR);
}

// Completes a close begun by one of the functions above. Once the channel is CLOSED or ERROR,
// another call returns before touching any circuits.
void channel_closed(channel_t *chan) {
  vek_assert(chan);
  vek_assert(channel_is_condemned(chan));
  release_guard(chan);
  if (channel_is_closed_or_error(chan)) return;
  // Circuits still waiting for a channel that never opened learn of the failure first, then all
  // circuits are unlinked before the channel counts as finished.
  if (!chan->has_been_open) circuit_n_chan_done(chan, 0);
  circuit_unlink_all_from_channel(chan, circ_reason_channel_closed);
  channel_change_state(chan, chan->reason_for_closing ==
                                     CHANNEL_CLOSE_FOR_ERROR
                                 ? CHANNEL_STATE_ERROR
                                 : CHANNEL_STATE_CLOSED);
}

void channel_note_establishment_failure(channel_t *chan) {
  vek_assert(chan);
  entry_guard_handle_t *guard = chan->guard_handle;
  // Ownership moves to the local variable first, so nothing reached from
  // entry_guard_connection_failed can release the handle again through the channel.
  chan->guard_handle = nullptr;
  if (!guard) return;
  // Only an outgoing first attempt counts against the guard, and not while networking is disabled,
  // when the failure says nothing about it.
  if (!chan->is_incoming && chan->state == CHANNEL_STATE_OPENING &&
      !chan->has_been_open && !net_is_disabled())
    entry_guard_connection_failed(guard);
  entry_guard_handle_release(guard);
}

// Gives up the handle without blaming the guard; a later failure note then finds null and returns.
void channel_note_establishment_cancelled(channel_t *chan) {
  vek_assert(chan);
  release_guard(chan);
}
