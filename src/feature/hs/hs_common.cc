/*
 * Turns the time, the consensus and a service's identity key into values that client and service
 * must compute identically. The usual path starts with a period number, blinds the identity key
 * for that period, and hashes both keys into a subcredential. The period length is read anew from
 * the options or consensus on each use, so two parties agree only while they see the same length.
 * Beside this stand start-up and shutdown, the anonymity check on a circuit, and the stream
 * counter kept in a circuit's identifier.
 */
#include "feature/hs/hs_common.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_fw.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_sha3.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

void hs_init(void) {
  hs_circuitmap_init();
  hs_service_init();
  hs_cache_init();
}

// Covers more than hs_init sets up: the client and front-end state are released here without
// having a start-up call there.
void hs_free_all(void) {
  hs_circuitmap_free_all();
  hs_service_free_all();
  hs_cache_free_all();
  hs_client_free_all();
  hs_fw_free_all();
}

void assert_circ_anonymity_ok(const origin_circuit_t *circ,
                              const or_options_t *options) {
  vek_assert(options);
  vek_assert(circ);
  vek_assert(circ->build_state);
  if (circ->build_state->onehop_tunnel)
    vek_assert(hs_service_allow_non_anonymous_connection(options));
}

// ---- Time periods -------------------------------------------------------------

uint64_t get_time_period_length(void) {
  int64_t time_period_length = 0;
  // The run is in seconds and the result in minutes: 24 voting intervals of 20 seconds make 480
  // seconds, so a period of 8 minutes.
  if (get_options()->TestingVekNetwork) {
    const time_t run_duration = sr_state_get_protocol_run_duration();
    // This check only reports. A run under 60 seconds divides to 0, which the fatal check below
    // stops, because hs_get_time_period_num divides by the result.
    vek_assert_nonfatal(run_duration > 60);
    time_period_length = run_duration / 60;
  } else {
    time_period_length = networkstatus_get_param(
        nullptr, "hsdir_interval", HS_TIME_PERIOD_LENGTH_DEFAULT,
        HS_TIME_PERIOD_LENGTH_MIN, HS_TIME_PERIOD_LENGTH_MAX);
  }
  vek_assert(time_period_length > 0);
  return uint64_t(time_period_length);
}

uint64_t hs_get_time_period_num(time_t now) {
  // Taking the consensus time rather than the local clock lets hosts with differing clocks, but
  // the same consensus, arrive at the same period.
  if (now == 0) {
    const networkstatus_t *ns = networkstatus_get_reasonably_live_consensus(
        approx_time(), usable_consensus_flavor());
    now = ns ? ns->valid_after : approx_time();
  }
  const uint64_t time_period_length = get_time_period_length();
  const uint64_t time_period_rotation_offset =
      uint64_t(sr_state_get_phase_duration()) / 60;
  const uint64_t minutes_since_epoch = uint64_t(now) / 60;
  // The subtraction is unsigned, so a time earlier than the offset would wrap to a huge period
  // number.
  vek_assert(minutes_since_epoch > time_period_rotation_offset);
  // With hourly votes the offset is 720 minutes and the default length 1440. For now = 600000000
  // that gives 10000000 minutes, less 720 is 9999280, and dividing yields period 6943.
  return (minutes_since_epoch - time_period_rotation_offset) /
         time_period_length;
}

uint64_t hs_get_next_time_period_num(time_t now) {
  return hs_get_time_period_num(now) + 1;
}

uint64_t hs_get_previous_time_period_num(time_t now) {
  return hs_get_time_period_num(now) - 1;
}

time_t hs_get_start_time_of_next_time_period(time_t now) {
  const uint64_t next = hs_get_next_time_period_num(now);
  // Reverses the calculation in hs_get_time_period_num, adding the offset back in seconds. Period
  // 6944 starts at 6944 * 86400 + 43200 = 600004800, which is 80 minutes after the example time
  // 600000000.
  return time_t(next * get_time_period_length() * 60) +
         sr_state_get_phase_duration();
}

int hs_in_period_between_tp_and_srv(const networkstatus_t *consensus,
                                    time_t now) {
  if (!consensus)
    consensus = networkstatus_get_reasonably_live_consensus(
        now, usable_consensus_flavor());
  if (!consensus)
    return 0;
  const time_t valid_after = consensus->valid_after;
  const time_t srv_start = sr_state_get_start_time_of_current_protocol_run();
  const time_t tp_start = hs_get_start_time_of_next_time_period(srv_start);
  // With hourly votes a run starts at 00:00 UTC and the next period at 12:00. A consensus valid
  // from 11:00 gives 0, while one from 12:00 gives 1, since the upper bound is exclusive.
  if (valid_after >= srv_start && valid_after < tp_start)
    return 0;
  return 1;
}

// ---- Keys ----------------------------------------------------------------------

namespace {

// The base point of Ed25519 as text, mixed into every blinding parameter.
constexpr char kBasepointText[] =
    "(151122213495354007725011514095885315114540126930418572060461132839498"
    "47762202, 463168356949264781694283940034751631413079938662562256157830"
    "33603165251855960)";
// A digit lost or added in the text would silently change every blinded key; this catches any
// change of length.
static_assert(sizeof(kBasepointText) - 1 == 158);

// The 32-byte blinding parameter of PUBKEY for PERIOD_NUM.
void build_blinded_key_param(const ed25519_public_key_t *pubkey,
                             const uint8_t *secret, size_t secret_len,
                             uint64_t period_num, uint64_t period_length,
                             uint8_t *param_out) {
  // "key-blind" and the two numbers.
  uint8_t nonce[9 + 8 + 8];
  // Layout: the label without its terminating zero, the period number in bytes 9 to 16, the length
  // in bytes 17 to 24. Shifting writes both big-endian on any host: 1440 is 0x05A0, so bytes 23
  // and 24 become 05 and A0.
  memcpy(nonce, "key-blind", 9);
  for (int i = 0; i < 8; ++i) {
    nonce[9 + i] = uint8_t(period_num >> (56 - 8 * i));
    nonce[17 + i] = uint8_t(period_length >> (56 - 8 * i));
  }
  constexpr char kPrefix[] = "Derive temporary signing key";
  // The order and exact length of these inputs are part of the protocol; a change to either gives
  // keys that no peer can match.
  hs_sha3 h;
  h.add(kPrefix, sizeof(kPrefix));  // with its terminating zero
  h.add(pubkey->pubkey, ED25519_PUBKEY_LEN);
  if (secret)
    h.add(secret, secret_len);
  h.add(std::string_view(kBasepointText, sizeof(kBasepointText) - 1));
  h.add(nonce, sizeof(nonce));
  h.finish(param_out);
  memwipe(nonce, 0, sizeof(nonce));
}

}  // namespace

void hs_build_blinded_pubkey(const ed25519_public_key_t *pk,
                             const uint8_t *secret, size_t secret_len,
                             uint64_t period_num,
                             ed25519_public_key_t *blinded_pk_out) {
  vek_assert(pk);
  vek_assert(blinded_pk_out);
  // An all-zero key means one that was never filled in, and blinding it would hide that mistake.
  vek_assert(!ed25519_public_key_is_zero(pk));
  uint8_t param[DIGEST256_LEN];
  build_blinded_key_param(pk, secret, secret_len, period_num,
                          get_time_period_length(), param);
  ed25519_public_blind(blinded_pk_out, pk, param);
  memwipe(param, 0, sizeof(param));
}

void hs_build_blinded_keypair(const ed25519_keypair_t *kp,
                              const uint8_t *secret, size_t secret_len,
                              uint64_t period_num,
                              ed25519_keypair_t *blinded_kp_out) {
  vek_assert(kp);
  vek_assert(blinded_kp_out);
  vek_assert(!fast_mem_is_zero(reinterpret_cast<const char *>(
                                   kp->seckey.seckey),
                               sizeof(kp->seckey.seckey)));
  uint8_t param[DIGEST256_LEN];
  // The parameter comes from the public half, so a client that knows only the public key derives
  // the same one. KP's two halves must therefore belong together.
  build_blinded_key_param(&kp->pubkey, secret, secret_len, period_num,
                          get_time_period_length(), param);
  ed25519_keypair_blind(blinded_kp_out, kp, param);
  memwipe(param, 0, sizeof(param));
}

void hs_get_subcredential(const ed25519_public_key_t *identity_pk,
                          const ed25519_public_key_t *blinded_pk,
                          hs_subcredential_t *subcred_out) {
  vek_assert(identity_pk);
  vek_assert(blinded_pk);
  vek_assert(subcred_out);
  // Hashing goes in two stages: the credential depends on the identity key alone and is the same
  // in every period, and adding the blinded key ties the result to one period.
  uint8_t credential[DIGEST256_LEN];
  hs_sha3().add("credential").add(identity_pk->pubkey, ED25519_PUBKEY_LEN)
      .finish(credential);
  hs_sha3()
      .add("subcredential")
      .add(credential, sizeof(credential))
      .add(blinded_pk->pubkey, ED25519_PUBKEY_LEN)
      .finish(subcred_out->subcred);
  memwipe(credential, 0, sizeof(credential));
}

// ---- Counters -------------------------------------------------------------------

int hs_get_service_max_rend_failures(void) {
  // The default is 2 and the permitted range 1 to 10.
  return networkstatus_get_param(nullptr, "hs_service_max_rdv_failures", 2, 1,
                                 10);
}

void hs_inc_rdv_stream_counter(origin_circuit_t *circ) {
  vek_assert(circ);
  if (BUG(!circ->hs_ident))
    return;
  ++circ->hs_ident->num_rdv_streams;
}

// The count has no lower bound here, so each call must match an earlier hs_inc_rdv_stream_counter
// on the same circuit.
void hs_dec_rdv_stream_counter(origin_circuit_t *circ) {
  vek_assert(circ);
  if (BUG(!circ->hs_ident))
    return;
  --circ->hs_ident->num_rdv_streams;
}
