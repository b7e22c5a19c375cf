// A channel's initialisation, its marks and accessors, the forwarders to
// its transport's slots, and the choice of its circuit-id half.
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_registry.h"
#include "core/or/channel/channel_st.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/wallclock/approx_time.h"

void channel_init(channel_t *chan) {
  vek_assert(chan);
  // The id must be assigned before channel_register, which asserts that it is not zero and files
  // the channel under it.
  chan->global_identifier = channel_next_global_id();
  // Starting from the present time makes a fresh channel count as idle from now, instead of since
  // the epoch.
  chan->timestamp_last_had_circuits = approx_time();
  // The interval is in seconds, so the warning about exhausted circuit ids appears at most about
  // once an hour per channel.
  chan->last_warned_circ_ids_exhausted = ratelim_init(3600);
  chan->next_with_same_id.next = nullptr;
  // A null prevp means the channel is on no identity list; channel_remove_from_digest_map tests it
  // before unlinking.
  chan->next_with_same_id.prevp = nullptr;
  channel_timestamp_created(chan);
  chan->has_been_open = 0;
  chan->scheduler_state = SCHED_CHAN_IDLE;
  // Zero would be a valid heap position, so -1 marks a channel that is not in the scheduler's
  // heap.
  chan->sched_heap_idx = -1;
  vek_addr_make_unspec(&chan->addr_according_to_peer);
}

void channel_mark_bad_for_new_circs(channel_t *chan) {
  vek_assert(chan);
  chan->is_bad_for_new_circs = 1;
}

bool channel_is_bad_for_new_circs(const channel_t *chan) {
  vek_assert(chan);
  return chan->is_bad_for_new_circs;
}

void channel_mark_client(channel_t *chan) {
  vek_assert(chan);
  chan->is_client = 1;
}

void channel_clear_client(channel_t *chan) {
  vek_assert(chan);
  chan->is_client = 0;
}

bool channel_is_client(const channel_t *chan) {
  vek_assert(chan);
  return chan->is_client;
}

void channel_mark_incoming(channel_t *chan) {
  vek_assert(chan);
  chan->is_incoming = 1;
}

void channel_mark_outgoing(channel_t *chan) {
  vek_assert(chan);
  chan->is_incoming = 0;
}

bool channel_is_incoming(const channel_t *chan) {
  vek_assert(chan);
  return chan->is_incoming;
}

bool channel_is_outgoing(const channel_t *chan) {
  return !channel_is_incoming(chan);
}

void channel_mark_local(channel_t *chan) {
  vek_assert(chan);
  chan->is_local = 1;
}

void channel_mark_remote(channel_t *chan) {
  vek_assert(chan);
  chan->is_local = 0;
}

bool channel_is_local(const channel_t *chan) {
  vek_assert(chan);
  return chan->is_local;
}

time_t channel_when_created(const channel_t *chan) {
  vek_assert(chan);
  return chan->timestamp_created;
}

time_t channel_when_last_client(const channel_t *chan) {
  vek_assert(chan);
  return chan->timestamp_client;
}

time_t channel_when_last_xmit(const channel_t *chan) {
  vek_assert(chan);
  return chan->timestamp_xmit;
}

int channel_num_circuits(const channel_t *chan) {
  vek_assert(chan);
  // Circuits are counted from both sides: those using this channel as their next hop and those
  // using it as their previous one. With 3 and 2 the result is 5.
  return int(chan->num_n_circuits + chan->num_p_circuits);
}

const char *channel_describe_transport(channel_t *chan) {
  vek_assert(chan);
  vek_assert(chan->describe_transport);
  return chan->describe_transport(chan);
}

const char *channel_describe_peer(channel_t *chan) {
  vek_assert(chan);
  vek_assert(chan->describe_peer);
  return chan->describe_peer(chan);
}

unsigned long channel_log_id(const channel_t *chan) {
  return static_cast<unsigned long>(chan->global_identifier);
}

bool channel_has_queued_writes(channel_t *chan) {
  vek_assert(chan);
  vek_assert(chan->has_queued_writes);
  return chan->has_queued_writes(chan) != 0;
}

bool channel_is_canonical(channel_t *chan) {
  vek_assert(chan);
  vek_assert(chan->is_canonical);
  return chan->is_canonical(chan) != 0;
}

bool channel_matches_extend_info(channel_t *chan, extend_info_t *extend_info) {
  vek_assert(chan);
  vek_assert(chan->matches_extend_info);
  vek_assert(extend_info);
  return chan->matches_extend_info(chan, extend_info) != 0;
}

int channel_get_addr_if_possible(const channel_t *chan, vek_addr_t *addr_out) {
  vek_assert(chan);
  vek_assert(addr_out);
  // Each forwarder of this kind requires the transport to have filled its slot before the channel
  // is used.
  vek_assert(chan->get_remote_addr);
  return chan->get_remote_addr(chan, addr_out);
}

int channel_num_cells_writeable(channel_t *chan) {
  vek_assert(chan);
  // A channel that is not open can take no cells, and the early return also spares the transport a
  // question it may not be ready to answer.
  if (chan->state != CHANNEL_STATE_OPEN) return 0;
  vek_assert(chan->num_cells_writeable);
  const int n = chan->num_cells_writeable(chan);
  // A negative answer from the transport is raised to 0, so callers may use the result as a plain
  // count.
  return n < 0 ? 0 : n;
}

void channel_dump_transport_statistics(channel_t *chan, int severity) {
  vek_assert(chan);
  if (chan->dumpstats) chan->dumpstats(chan, severity);
}

void channel_set_circid_type(channel_t *chan, crypto_pk_t *peer_identity_key,
                             int consider_identity) {
  vek_assert(chan);
  // Without identities the direction decides: the side that opened the link takes the higher half
  // and the side that accepted it the lower. The two ends thus pick different halves and cannot
  // choose the same circuit id.
  if (!consider_identity) {
    chan->circ_id_type =
        chan->is_incoming ? CIRC_ID_TYPE_LOWER : CIRC_ID_TYPE_HIGHER;
    return;
  }
  // With no peer key there is nothing to compare, so neither half is assigned.
  if (!peer_identity_key) {
    chan->circ_id_type = CIRC_ID_TYPE_NEITHER;
    return;
  }
  // The key has to be the one the peer saw from us on this link: the server identity if we
  // accepted it, the TLS client identity if we opened it.
  const crypto_pk_t *our_identity = chan->is_incoming
                                        ? get_server_identity_key()
                                        : get_tlsclient_identity_key();
  // The larger key takes the higher half. If the comparison gives 1 here, it gives a negative
  // result at the peer, which takes the lower half; equal keys give 0 and so HIGHER.
  chan->circ_id_type =
      crypto_pk_cmp_keys(our_identity, peer_identity_key) >= 0
          ? CIRC_ID_TYPE_HIGHER
          : CIRC_ID_TYPE_LOWER;
}
