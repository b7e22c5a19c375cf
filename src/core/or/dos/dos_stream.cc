// The per-circuit defences: buckets of stream and BEGIN_DIR requests, the
// one-BEGIN_DIR rule on circuits from other relays, and the refusal of
// single-hop rendezvous clients.
#include "app/config/config.h"
#include "core/or/channel/channel.h"
#include "core/or/dos/dos.h"
#include "core/or/dos/dos_internal.h"
#include "core/or/dos/dos_options.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/relay/routermode.h"

namespace {

void init_bucket(token_bucket_ctr_t *bucket, int32_t rate, int32_t burst) {
  token_bucket_ctr_init(bucket, uint32_t(rate), uint32_t(burst),
                        dos_bucket_now());
}

// Takes a token from BUCKET: DOS_STREAM_DEFENSE_NONE, or DEFENSE_TYPE
// (counted in *REJECTED) when none is left.
int take_token(token_bucket_ctr_t *bucket, int32_t defense_type,
               uint64_t *rejected) {
  // Refilling comes first, so that time passed since the last request counts before the bucket is
  // judged empty. With rate 100 and burst 300, a full bucket serves 300 requests at once, refuses
  // the 301st, and has 100 more a second later.
  token_bucket_ctr_refill(bucket, dos_bucket_now());
  if (token_bucket_ctr_get(bucket) <= 0) {
    // A refused request takes no token, so continued requests do not delay recovery.
    ++*rejected;
    return defense_type;
  }
  token_bucket_raw_dec(&bucket->counter, 1);
  return DOS_STREAM_DEFENSE_NONE;
}

}  // namespace

// Done whether or not the defence is on, so a circuit already has a usable bucket if a later
// consensus enables it.
void dos_stream_init_circ_tbf(or_circuit_t *circ) {
  init_bucket(&circ->stream_bucket, dos_params.stream_rate,
              dos_params.stream_burst);
}

void dos_begindir_init_circ_tbf(or_circuit_t *circ) {
  init_bucket(&circ->begindir_bucket, dos_params.begindir_rate,
              dos_params.begindir_burst);
}

int dos_stream_new_request(or_circuit_t *circ) {
  if (!circ || !dos_params.stream_enabled)
    return DOS_STREAM_DEFENSE_NONE;
  return take_token(&circ->stream_bucket, dos_params.stream_defense_type,
                    &dos_counters.stream_rejected);
}

int dos_begindir_new_request(or_circuit_t *circ) {
  if (!circ || !dos_params.begindir_rate_enabled)
    return DOS_STREAM_DEFENSE_NONE;
  return take_token(&circ->begindir_bucket, dos_params.begindir_defense_type,
                    &dos_counters.begindir_rate_rejected);
}

bool dos_begindir_should_refuse(or_circuit_t *circ) {
  if (!circ || !circ->p_chan || channel_is_client(circ->p_chan))
    return false;
  if (!circ->begindir_seen) {
    // Recorded before the switch is tested: if the limit is enabled later, a circuit that has
    // already had its first BEGIN_DIR is refused the next one.
    circ->begindir_seen = 1;
    return false;
  }
  if (!dos_params.begindir_limit_enabled)
    return false;
  ++dos_counters.begindir_rejected;
  return true;
}

bool dos_should_refuse_single_hop_client(void) {
  // Returning here also keeps other modes from reaching dos_get_options, which is fatal without an
  // installed block.
  if (!public_server_mode(get_options()))
    return false;
  return dos_autobool_param(
      dos_get_options()->DoSRefuseSingleHopClientRendezvous,
      "DoSRefuseSingleHopClientRendezvous", 0);
}

void dos_note_refuse_single_hop_client(void) {
  ++dos_counters.single_hop_refused;
}

void dos_note_begindir_hsdir_rejected(void) {
  ++dos_counters.begindir_hsdir_rejected;
}
