// Marking circuits for close, the written-bytes accounting of what they
// still queue, unlinking the circuits of a closing channel, and the
// end-of-turn pass that frees every marked circuit.
#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/ocirc_event.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/client/circpathbias.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_circuit.h"
#include "feature/relay/onion_queue.h"
#include "feature/stats/bwhist.h"
#include "feature/relay/status.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

// Closes circuits in two phases. Marking records the reason, tells the subsystems that track the
// circuit and queues it on the pending-close list, but leaves its channels and streams attached.
// The pass at the end of the loop turn then takes each queued circuit off the lists, ends its
// streams, sends DESTROY where the channel still allows it, detaches both ends and frees it. A
// closing channel enters the same path by first detaching its circuits and then marking them. The
// mark fields link the phases, since teardown takes its reasons from them.
uint64_t circ_n_proto_violation = 0;
uint64_t cc_stats_circs_closed = 0;
double cc_stats_circ_close_cwnd_ma = 0;
double cc_stats_circ_close_ss_cwnd_ma = 0;

// The stream end reason of a resolving stream whose circuit went away:
// "resource limit", flagged as not to be sent to the client.
static constexpr uint16_t END_STREAM_REASON_RESOURCELIMIT_NO_SEND =
    5 | 0x400;

namespace {

void note_cc_stats_on_close(const congestion_control_t *cc) {
  if (cc->in_slow_start) {
    // In slow start the window is averaged only if the round-trip times have varied. The
    // closed-circuit count below rises either way.
    if (cc->min_rtt_usec != cc->max_rtt_usec)
      cc_stats_circ_close_ss_cwnd_ma = stats_update_running_avg(
          cc_stats_circ_close_ss_cwnd_ma, double(cc->cwnd));
  } else {
    cc_stats_circ_close_cwnd_ma = stats_update_running_avg(
        cc_stats_circ_close_cwnd_ma, double(cc->cwnd));
  }
  ++cc_stats_circs_closed;
}

// Tells the multipath layer; a leg whose purpose does not fit its set is
// reported but closed all the same.
void note_conflux_on_close(circuit_t *circ) {
  const bool relay_side = !CIRCUIT_IS_ORIGIN(circ);
  // A leg with a pending nonce has not been linked yet, so the two cases expect different
  // purposes. Purposes are checked on origin circuits only, and the last branch expects neither
  // purpose on a circuit outside any set.
  if (circ->conflux_pending_nonce) {
    if (!relay_side)
      vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
    conflux_circuit_has_closed(circ);
  } else if (circ->conflux) {
    if (!relay_side)
      vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED);
    conflux_circuit_has_closed(circ);
  } else {
    vek_assert_nonfatal(circ->purpose != CIRCUIT_PURPOSE_CONFLUX_LINKED);
    vek_assert_nonfatal(circ->purpose != CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
  }
}

// The reason DESTROY cells carry for a mark with REASON.
int destroy_reason_for(const circuit_t *circ, int reason, int line,
                       const char *file) {
  // An origin circuit's DESTROY carries no reason; the real one survives only in mark_orig_reason.
  if (CIRCUIT_IS_ORIGIN(circ))
    return END_CIRC_REASON_NONE;
  // Anything outside the wire's range, negative values included, goes out
  // as "none"; only a reason the peer gave us goes without a warning.
  const bool remote = reason >= 0 && (reason & END_CIRC_REASON_FLAG_REMOTE);
  // The flag is stripped before the range check: 0x208 becomes 8 and is kept, while 0x20D becomes
  // 13 and goes out as 0. Negative values are left alone because in two's complement they may have
  // the flag's bit set without meaning it.
  if (reason >= 0)
    reason &= ~END_CIRC_REASON_FLAG_REMOTE;
  if (reason < END_CIRC_REASON_NONE || reason > END_CIRC_REASON_MAX_) {
    if (!remote)
      log_warn(LD_BUG, "Reason %d out of range at %s:%d", reason, file, line);
    reason = END_CIRC_REASON_NONE;
  }
  return reason;
}

}  // namespace

void circuit_synchronize_written_or_bandwidth(const circuit_t *c, int side) {
  if (CIRCUIT_IS_ORIGIN(c))
    return;
  const or_circuit_t *or_circ = CONST_TO_OR_CIRCUIT(c);
  channel_t *chan = side == 0 ? c->n_chan : or_circ->p_chan;
  const int cells =
      side == 0 ? c->n_chan_cells.n : or_circ->p_chan_cells.n;
  // Used when the channel is already gone, and equal to the wide-identifier size of 514 + 29.
  size_t cell_size = 543;
  vek_addr_t remote{};
  bool is_ipv6 = false;
  if (chan) {
    // Queued cells are counted at their size on the wire: 10 cells make 5430 bytes with wide
    // circuit ids and 5410 with narrow ones.
    cell_size = (chan->wide_circ_ids ? 514 : 512) + 29;
    if (channel_get_addr_if_possible(chan, &remote))
      is_ipv6 = vek_addr_family(&remote) == AF_INET6;
  }
  bwhist_note_bytes_written(size_t(cells) * cell_size, approx_time(),
                            is_ipv6);
}

void circuit_mark_for_close_(circuit_t *circ, int reason, int line,
                             const char *file) {
  assert_circuit_ok(circ);
  // The line number doubles as the "marked" flag, so zero would leave the circuit looking
  // unmarked.
  vek_assert(line);
  vek_assert(file);
  // Counted ahead of the early returns below, so a call counts even if it does not end up marking
  // the circuit.
  if (reason == END_CIRC_REASON_VEKPROTOCOL)
    ++circ_n_proto_violation;
  // The padding code may keep the circuit for itself; it then stays unmarked and none of the steps
  // below happen.
  if (circpad_marked_circuit_for_padding(circ, reason))
    return;
  // The first mark wins: its reason, file and line stay, and the later call is only logged.
  if (circ->marked_for_close) {
    log_warn(LD_BUG,
             "Duplicate call to circuit_mark_for_close at %s:%d"
             " (first at %s:%d)",
             file, line, circ->mark_file, circ->marked_for_close);
    return;
  }
  // Saved before the reason is reduced for the wire, because events and build-time statistics need
  // the unreduced value.
  const int orig_reason = reason;
  if (reason == END_CIRC_AT_ORIGIN) {
    if (!CIRCUIT_IS_ORIGIN(circ)) {
      log_warn(LD_BUG,
               "Specified 'at-origin' non-reason for ending circuit, "
               "but circuit was not at origin. (called %s:%d, purpose=%d)",
               file, line, circ->purpose);
    }
    reason = END_CIRC_REASON_NONE;
  }
  if (CIRCUIT_IS_ORIGIN(circ)) {
    // A result of -1 means the path bias code still needs the circuit, so closing is put off.
    if (pathbias_check_close(TO_ORIGIN_CIRCUIT(circ), reason) == -1)
      return;
  }
  // Tested again because the path bias check may itself have marked the circuit; going on would
  // queue it twice.
  if (circ->marked_for_close)
    return;
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    // The queued cells are dropped at teardown, so they have to be counted while the queues are
    // still full.
    circuit_synchronize_written_or_bandwidth(circ, 0);
    circuit_synchronize_written_or_bandwidth(circ, 1);
  }
  // The at-origin non-reason was already reduced to 0 above.
  reason = destroy_reason_for(circ, reason, line, file);

  circ->marked_for_close = uint16_t(line);
  circ->mark_file = file;
  circ->mark_reason = reason;
  circ->mark_orig_reason = orig_reason;

  // Gets the original reason, since mark_reason is 0 for origin circuits.
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_build_times_note_connection_failure(TO_ORIGIN_CIRCUIT(circ),
                                                orig_reason);
  // The state stays CHAN_WAIT, but assert_circuit_ok does not allow a marked circuit on this list.
  if (circ->state == CIRCUIT_STATE_CHAN_WAIT && circuits_pending_chans)
    smartlist_remove(circuits_pending_chans, circ);
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    // The joined partner closes too. This circuit is already marked, so the nested call does not
    // mark it again; it only clears the partner's link back, and ours is cleared after it returns.
    if (or_circ->rend_splice) {
      if (!or_circ->rend_splice->base_.marked_for_close)
        circuit_mark_for_close_(&or_circ->rend_splice->base_,
                                circ->mark_reason, __LINE__, __FILE__);
      or_circ->rend_splice = nullptr;
    }
  }
  hs_circ_cleanup_on_close(circ);
  note_conflux_on_close(circ);
  if (circ->ccontrol)
    note_cc_stats_on_close(circ->ccontrol);

  // The checks above let a circuit get here only once, so it appears once in the list and is freed
  // once.
  smartlist_add(circuit_list_get(&circuits_pending_close), circ);
  mainloop_schedule_postloop_cleanup();

  log_info(LD_GENERAL,
           "Circuit %u (id: %u) marked for close at %s:%d (orig reason: "
           "%d, new reason: %d)",
           circ->n_circ_id,
           CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ)->global_identifier
                                   : 0,
           file, line, orig_reason, circ->mark_reason);
}

void circuit_unlink_all_from_channel(channel_t *chan, int reason) {
  smartlist_t *detached = smartlist_new();
  channel_unlink_all_circuits(chan, detached);
  for (circuit_t *circ : smartlist_items<circuit_t>(detached)) {
    bool mark = false;
    // The two ends are tested separately, as the channel may be the next hop, the previous hop or
    // both.
    if (circ->n_chan == chan) {
      if (CIRCUIT_IS_ORIGIN(circ) && !circ->marked_for_close) {
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        // The first hop was still waiting for keys, so the connection failed before it was of use,
        // and streams waiting on a one-hop circuit to that relay are told.
        if (ocirc->cpath &&
            ocirc->cpath->state == CPATH_STATE_AWAITING_KEYS)
          connection_ap_fail_onehop(
              ocirc->cpath->extend_info->identity_digest,
              ocirc->build_state);
      }
      circuit_set_n_circid_chan(circ, 0, nullptr);
      mark = true;
      if (chan->reason_for_closing != CHANNEL_CLOSE_REQUESTED)
        reason |= END_CIRC_REASON_FLAG_REMOTE;
    }
    if (!CIRCUIT_IS_ORIGIN(circ) && TO_OR_CIRCUIT(circ)->p_chan == chan) {
      circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
      mark = true;
    }
    if (!mark) {
      log_warn(LD_BUG,
               "Circuit on detached list which I had no reason to mark");
      continue;
    }
    // Circuits marked earlier are still detached above, but marking them again would only log a
    // duplicate.
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, reason);
  }
  smartlist_free(detached);
}

namespace {

// Whether a DESTROY may still be queued on CHAN.
bool channel_takes_destroy(const channel_t *chan) {
  return chan->state != CHANNEL_STATE_CLOSING &&
         chan->state != CHANNEL_STATE_CLOSED &&
         chan->state != CHANNEL_STATE_ERROR;
}

// Drops the cells of one end of CIRC, queues its DESTROY unless the
// channel is going away, and detaches the end.
void close_end(circuit_t *circ, channel_t *chan, uint32_t id, bool next_hop) {
  if (!chan)
    return;
  // Cells still queued are dropped before the DESTROY is queued, so the neighbour gets no more
  // data for a circuit that is ending.
  circuit_clear_cell_queue(circ, chan);
  if (channel_takes_destroy(chan))
    channel_send_destroy(id, chan, circ->mark_reason);
  // The multiplexer must let go of the circuit while the channel is still attached, because the
  // calls below clear that link.
  circuitmux_detach_circuit(chan->cmux, circ);
  if (next_hop)
    circuit_set_n_circid_chan(circ, 0, nullptr);
  else
    circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
}

void close_or_circuit_streams(or_circuit_t *or_circ) {
  for (edge_connection_t *conn = or_circ->n_streams; conn;) {
    // Read first, because the stream may be changed or gone once connection_edge_destroy returns.
    edge_connection_t *next = conn->next_stream;
    connection_edge_destroy(or_circ->p_circ_id, conn);
    conn = next;
  }
  or_circ->n_streams = nullptr;
  while (or_circ->resolving_streams) {
    edge_connection_t *conn = or_circ->resolving_streams;
    or_circ->resolving_streams = conn->next_stream;
    if (!conn->base_.marked_for_close) {
      // Set before the connection is marked, so that closing it does not try to send an END cell
      // on a circuit that is being torn down.
      conn->edge_has_sent_end = 1;
      conn->end_reason = END_STREAM_REASON_RESOURCELIMIT_NO_SEND;
      connection_mark_for_close(&conn->base_);
    }
    // Cleared for streams marked earlier as well, since the circuit they point to is about to be
    // freed.
    conn->on_circuit = nullptr;
  }
}

// Everything a marked circuit's neighbours must learn before it is freed.
void circuit_about_to_free(circuit_t *circ) {
  // The queue of waiting handshakes refers to the circuit, so its entry must go before the circuit
  // does.
  if (circ->state == CIRCUIT_STATE_ONIONSKIN_PENDING)
    onion_pending_remove(TO_OR_CIRCUIT(circ));
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    if (circ->state != CIRCUIT_STATE_OPEN &&
        circ->state != CIRCUIT_STATE_GUARD_WAIT)
      circuit_build_failed(ocirc);
  }
  if (circuits_pending_other_guards)
    smartlist_remove(circuits_pending_other_guards, circ);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    // Reaching GUARD_WAIT already counts as built, so such a circuit is reported as closed and one
    // in an earlier state as failed, matching the test for circuit_build_failed above.
    const bool done = circ->state == CIRCUIT_STATE_GUARD_WAIT ||
                      circ->state == CIRCUIT_STATE_OPEN;
    circuit_event_status(TO_ORIGIN_CIRCUIT(circ),
                         done ? CIRC_EVENT_CLOSED : CIRC_EVENT_FAILED,
                         circ->mark_orig_reason);
  }
  close_end(circ, circ->n_chan, circ->n_circ_id, true);
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    // Streams are ended before the previous-hop end is closed, because they are handed p_circ_id,
    // which close_end resets to 0.
    close_or_circuit_streams(or_circ);
    close_end(circ, or_circ->p_chan, or_circ->p_circ_id, false);
    if (or_circ->unrecognized_cells_dropped) {
      note_circ_closed_for_unrecognized_cells(
          approx_time() - circ->created_at.tv_sec,
          or_circ->unrecognized_cells_dropped);
    }
  } else {
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    for (edge_connection_t *conn = ocirc->p_streams; conn;) {
      edge_connection_t *next = conn->next_stream;
      connection_edge_destroy(circ->n_circ_id, conn);
      conn = next;
    }
    ocirc->p_streams = nullptr;
  }
}

}  // namespace

void circuit_close_all_marked(void) {
  if (!circuits_pending_close)
    return;
  // Circuits marked during this pass join the list and go in the same
  // pass.
  for (int i = 0; i < smartlist_len(circuits_pending_close); ++i) {
    circuit_t *circ =
        static_cast<circuit_t *>(smartlist_get(circuits_pending_close, i));
    vek_assert(circ->marked_for_close);
    // Taken off the lists before teardown, so code that walks them meanwhile no longer meets a
    // half-closed circuit.
    circuit_remove_from_global_list(circ);
    if (CIRCUIT_IS_ORIGIN(circ))
      circuit_remove_from_origin_circuit_list(TO_ORIGIN_CIRCUIT(circ));
    conflux_circuit_about_to_free(circ);
    circuit_about_to_free(circ);
    circuit_free_(circ);
  }
  // Emptied only after the loop, since entries added during the pass must stay reachable by index;
  // the list itself is kept for the next turn.
  smartlist_clear(circuits_pending_close);
}
