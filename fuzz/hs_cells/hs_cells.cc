// Fuzzes the onion-service cells as peers send them. The first input byte
// picks the receiver (its value modulo 9), the rest is the body:
//   0 ESTABLISH_INTRO, 1 INTRODUCE1, 2 ESTABLISH_RENDEZVOUS, 3 RENDEZVOUS1
//     at a relay, through the dispatcher, on a fresh relayed circuit; the
//     relay already serves an introduction point for a fixed key and holds
//     a rendezvous circuit waiting under a fixed cookie;
//   4 INTRODUCE2 at a fixed service: the body is the plaintext section,
//     which the harness encrypts and authenticates as a client would, so
//     that the service's parser of the inner section is reached;
//   5 INTRODUCE_ACK, 6 RENDEZVOUS2, 7 INTRO_ESTABLISHED at a client or
//     service;
//   8 the DoS-parameters extension body inside an ESTABLISH_INTRO that the
//     harness signs and authenticates, so that the relay reads it.
// Every circuit is freed afterwards.
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "core/crypto/hs_ntor.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/undrained_link.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_undrained_link.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_dos.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "quenlet/ed25519_cert.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fixed keys, derived from fixed seeds so that runs repeat.
struct fixture_t {
  ed25519_keypair_t auth;
  curve25519_keypair_t enc, client;
  hs_subcredential_t subcred;
  hs_service_t service{};
  uint8_t cookie[HS_REND_COOKIE_LEN];
  char nonce[20];
};
fixture_t *fx;

void seeded(uint8_t *out, size_t len, uint8_t seed) {
  for (size_t i = 0; i < len; ++i) out[i] = uint8_t(seed * 37 + i * 11 + 1);
}

void fixture_init() {
  fx = new fixture_t;
  uint8_t seed[32];
  seeded(seed, sizeof(seed), 1);
  ed25519_secret_key_t sk;
  ed25519_secret_key_from_seed(&sk, seed);
  fx->auth.seckey = sk;
  ed25519_public_key_generate(&fx->auth.pubkey, &sk);
  seeded(fx->enc.seckey.secret_key, 32, 2);
  curve25519_public_key_generate(&fx->enc.pubkey, &fx->enc.seckey);
  seeded(fx->client.seckey.secret_key, 32, 3);
  curve25519_public_key_generate(&fx->client.pubkey, &fx->client.seckey);
  seeded(fx->subcred.subcred, 32, 4);
  seeded(fx->cookie, sizeof(fx->cookie), 5);
  seeded(reinterpret_cast<uint8_t *>(fx->nonce), sizeof(fx->nonce), 6);
  strcpy(fx->service.onion_address, "fuzzservice");
}

// A keyed relayed circuit of PURPOSE ending here, arriving on CHAN.
or_circuit_t *relayed(channel_t *chan, uint32_t id, uint8_t purpose) {
  or_circuit_t *circ = or_circuit_new(id, chan);
  circ->base_.purpose = purpose;
  uint8_t keys[72];
  seeded(keys, sizeof(keys), uint8_t(id));
  relay_crypto_init(RELAY_CRYPTO_ALG_VEK1, &circ->crypto, keys, sizeof(keys));
  memcpy(circ->rend_circ_nonce, fx->nonce, sizeof(fx->nonce));
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  return circ;
}

void at_relay(uint8_t command, const uint8_t *body, size_t len) {
  channel_t *chan = undrained_link_new(1);
  or_circuit_t *service = relayed(chan, 1, CIRCUIT_PURPOSE_INTRO_POINT);
  hs_circuitmap_register_intro_circ_v3_relay_side(service, &fx->auth.pubkey);
  hs_dos_setup_default_intro2_defenses(service);
  or_circuit_t *waiting = relayed(chan, 2, CIRCUIT_PURPOSE_REND_POINT_WAITING);
  hs_circuitmap_register_rend_circ_relay_side(waiting, fx->cookie);
  or_circuit_t *circ = relayed(chan, 3, CIRCUIT_PURPOSE_OR_RELAY);
  rend_process_relay_cell(&circ->base_, nullptr, command, len, body);
  undrained_link_free(chan);
  fuzz_require(smartlist_len(circuit_get_global_list()) == 0,
               "a circuit outlived its link");
  circuit_free_all();
}

// BODY as the plaintext of an INTRODUCE1 for the fixed service, parsed
// at the service.
void introduce2_at_service(const uint8_t *plain, size_t plain_len) {
  if (plain_len + 56 + 64 > RELAY_BODY_MAX_LEN) return;
  bytes cell(20, 0);
  cell.insert(cell.end(), {2, 0, 32});
  cell.insert(cell.end(), fx->auth.pubkey.pubkey, fx->auth.pubkey.pubkey + 32);
  cell.push_back(0);
  hs_ntor_intro_cell_keys_t keys;
  fuzz_require(hs_ntor_client_get_introduce1_keys(&fx->auth.pubkey,
                                                  &fx->enc.pubkey,
                                                  &fx->client, &fx->subcred,
                                                  &keys) == 0,
               "fixed keys derive");
  cell.insert(cell.end(), fx->client.pubkey.public_key,
              fx->client.pubkey.public_key + 32);
  const size_t text_at = cell.size();
  cell.insert(cell.end(), plain, plain + plain_len);
  const uint8_t iv[CIPHER_IV_LEN] = {0};
  crypto_cipher_t *cipher =
      crypto_cipher_new_with_iv_and_bits(keys.encryption_key, iv, 256);
  crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(&cell[text_at]),
                              plain_len);
  crypto_cipher_free(cipher);
  uint8_t mac[DIGEST256_LEN];
  crypto_mac_sha3_256(mac, sizeof(mac), keys.mac_key, sizeof(keys.mac_key),
                      cell.data(), cell.size());
  cell.insert(cell.end(), mac, mac + sizeof(mac));

  hs_service_intro_point_t ip{};
  ip.auth_key_kp = fx->auth;
  ip.enc_key_kp = fx->enc;
  ip.introduce2_max = 10;
  ip.replay_cache = replaycache_new(0, 0);
  origin_circuit_t circ{};
  hs_cell_introduce2_data_t data{};
  data.auth_pk = &fx->auth.pubkey;
  data.enc_kp = &fx->enc;
  data.n_subcredentials = 1;
  data.subcredentials = &fx->subcred;
  data.payload = cell.data();
  data.payload_len = cell.size();
  data.replay_cache = ip.replay_cache;
  data.link_specifiers = smartlist_new();
  if (hs_cell_parse_introduce2(&data, &circ, &fx->service, &ip) == 0) {
    fuzz_require(plain_len >= 20 && memcmp(data.rendezvous_cookie, plain, 20) == 0,
                 "the cookie leads the plaintext");
    fuzz_require(memcmp(data.client_pk.public_key,
                        fx->client.pubkey.public_key, 32) == 0,
                 "the client key is CLIENT_PK");
    // The same cell again is a replay.
    smartlist_t *again_specs = smartlist_new();
    hs_cell_introduce2_data_t again = data;
    again.link_specifiers = again_specs;
    fuzz_require(hs_cell_parse_introduce2(&again, &circ, &fx->service, &ip) ==
                     -1,
                 "a replay is refused");
    smartlist_free(again_specs);
  }
  for (int i = 0; i < smartlist_len(data.link_specifiers); ++i)
    link_specifier_free_(
        static_cast<link_specifier_t *>(smartlist_get(data.link_specifiers, i)));
  smartlist_free(data.link_specifiers);
  replaycache_free(ip.replay_cache);
}

// BODY as the DoS-parameters field of an ESTABLISH_INTRO the harness
// signs and authenticates.
void dos_extension_at_relay(const uint8_t *body, size_t len) {
  if (len > UINT8_MAX) return;
  bytes cell{2, 0, 32};
  cell.insert(cell.end(), fx->auth.pubkey.pubkey, fx->auth.pubkey.pubkey + 32);
  cell.insert(cell.end(), {1, HS_CELL_EXT_DOS_PARAMS, uint8_t(len)});
  cell.insert(cell.end(), body, body + len);
  uint8_t mac[DIGEST256_LEN];
  crypto_mac_sha3_256(mac, sizeof(mac),
                      reinterpret_cast<const uint8_t *>(fx->nonce), 20,
                      cell.data(), cell.size());
  cell.insert(cell.end(), mac, mac + sizeof(mac));
  static const std::string prefix(ESTABLISH_INTRO_SIG_PREFIX.begin(),
                                  ESTABLISH_INTRO_SIG_PREFIX.end());
  ed25519_signature_t sig;
  fuzz_require(ed25519_sign_prefixed(&sig, cell.data(), cell.size(),
                                     prefix.c_str(), &fx->auth) == 0,
               "signs");
  cell.insert(cell.end(), {0, 64});
  cell.insert(cell.end(), sig.sig, sig.sig + 64);
  at_relay(RELAY_COMMAND_ESTABLISH_INTRO, cell.data(), cell.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_undrained_link();
  hs_circuitmap_init();
  hs_dos_init();
  fixture_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const uint8_t *body = input.rest.data();
  const size_t len = input.rest.size();
  static constexpr uint8_t kAtRelay[] = {
      RELAY_COMMAND_ESTABLISH_INTRO, RELAY_COMMAND_INTRODUCE1,
      RELAY_COMMAND_ESTABLISH_RENDEZVOUS, RELAY_COMMAND_RENDEZVOUS1};
  const uint8_t which = input.selector % 9;
  if (which < 4) {
    if (len <= RELAY_BODY_MAX_LEN) at_relay(kAtRelay[which], body, len);
    return 0;
  }
  switch (which) {
    case 4:
      introduce2_at_service(body, len);
      break;
    case 5: {
      const int status = hs_cell_parse_introduce_ack(body, len);
      fuzz_require(status >= -1 && status <= 65535, "a status or -1");
      break;
    }
    case 6: {
      uint8_t info[HS_CELL_RENDEZVOUS_HANDSHAKE_INFO_LEN];
      if (hs_cell_parse_rendezvous2(body, len, info, sizeof(info)) == 0)
        fuzz_require(len >= 64 && memcmp(info, body, 64) == 0, "same info");
      break;
    }
    case 7:
      fuzz_require(hs_cell_parse_intro_established(body, len) <= ssize_t(len),
                   "no more than the body");
      break;
    default:
      dos_extension_at_relay(body, len);
      break;
  }
  return 0;
}
