/*
 * Builds and parses the relay cell bodies that onion service clients and services exchange with
 * introduction and rendezvous points. Apart from ESTABLISH_RENDEZVOUS, which is a bare cookie, the
 * builders fill a generated record and encode it into the caller's buffer. Cells with a MAC or
 * signature are encoded in stages, since each of these covers bytes that must be final first.
 * hs_cell_parse_introduce2 reverses hs_cell_build_introduce1: it derives the keys, checks the MAC,
 * and only then decrypts and reads the plaintext. The replay cache and the link specifier lists
 * belong to the caller.
 */
#include "feature/hs/hs_cell.h"

#include <cstring>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "core/crypto/hs_ntor.h"
#include "core/crypto/onion_labels.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "quenlet/ed25519_cert.h"
#include "quenlet/extension.h"
#include "quenlet/hs/cell_establish_intro.h"
#include "quenlet/hs/cell_introduce1.h"
#include "quenlet/hs/cell_rendezvous.h"

namespace {

// Owning pointers of the generated records.
template <typename T, auto Free>
using qnl_ptr = std::unique_ptr<T, free_with<Free>>;
using establish_intro_ptr =
    qnl_ptr<qnl_cell_establish_intro_t, qnl_cell_establish_intro_free_>;
using introduce1_ptr =
    qnl_ptr<qnl_cell_introduce1_t, qnl_cell_introduce1_free_>;
using encrypted_ptr = qnl_ptr<qnl_cell_introduce_encrypted_t,
                              qnl_cell_introduce_encrypted_free_>;

// Size of the scratch buffers and the limit given to the encoders for cell_out, so callers must
// provide that much room.
constexpr size_t kBodyMax = RELAY_BODY_MAX_LEN;
constexpr size_t kMacLen = DIGEST256_LEN;
// handshake_mac, sig_len and sig end every ESTABLISH_INTRO.
constexpr size_t kEstablishIntroMacTail = 32 + 2 + 64;
// The signature covers the MAC, but the MAC cannot cover itself, so the tails differ by 32 bytes.
// In a 134-byte encoding the MAC is taken over the first 36 bytes and the signature over the first
// 68.
constexpr size_t kEstablishIntroSigTail = 2 + 64;

// A field of TYPE whose body is BODY (LEN bytes, at most 255), or null.
qnl_extension_field_t *extension_field_of(uint8_t type, const uint8_t *body,
                                          size_t len) {
  // The length travels in one byte: 300 would be written as 44 and no longer match the body.
  if (BUG(len > UINT8_MAX)) return nullptr;
  qnl_extension_field_t *field = qnl_extension_field_new();
  qnl_extension_field_set_field_type(field, type);
  qnl_extension_field_set_field_len(field, uint8_t(len));
  qnl_extension_field_setlen_field(field, len);
  // BODY may be null when LEN is 0, as for the congestion control request, and memcpy must not be
  // given a null pointer.
  if (len) memcpy(qnl_extension_field_getarray_field(field), body, len);
  return field;
}

// Appends FIELD, which EXT then owns, and takes the count from the list so that the two agree. A
// null FIELD is skipped: a field that could not be built costs the option, not the cell. The count
// has 8 bits; the callers here add at most two fields.
void extension_add(qnl_extension_t *ext, qnl_extension_field_t *field) {
  if (!field) return;
  qnl_extension_add_fields(ext, field);
  qnl_extension_set_num(ext, uint8_t(qnl_extension_getlen_fields(ext)));
}

// The DoS-parameters field asking for RATE and BURST, or null (bug).
qnl_extension_field_t *dos_extension_field(uint32_t rate, uint32_t burst) {
  qnl_cell_extension_dos_t *dos = qnl_cell_extension_dos_new();
  const std::pair<uint8_t, uint64_t> params[] = {
      {HS_CELL_DOS_PARAM_RATE_PER_SEC, rate},
      {HS_CELL_DOS_PARAM_BURST_PER_SEC, burst}};
  for (const auto &[type, value] : params) {
    qnl_cell_extension_dos_param_t *p = qnl_cell_extension_dos_param_new();
    qnl_cell_extension_dos_param_set_type(p, type);
    qnl_cell_extension_dos_param_set_value(p, value);
    qnl_cell_extension_dos_add_params(dos, p);
  }
  // Has to match the number of entries in params, because the count is set apart from the list.
  qnl_cell_extension_dos_set_n_params(dos, 2);
  // A field body can hold at most 255 bytes, so an oversized encoding already fails in the
  // encoder.
  uint8_t body[UINT8_MAX];
  const ssize_t len = qnl_cell_extension_dos_encode(body, sizeof(body), dos);
  qnl_cell_extension_dos_free(dos);
  if (BUG(len < 0)) return nullptr;
  return extension_field_of(HS_CELL_EXT_DOS_PARAMS, body, size_t(len));
}

// The proof-of-work field carrying SOL, or null (bug).
qnl_extension_field_t *pow_extension_field(const hs_pow_solution_t *sol) {
  qnl_cell_extension_pow_t *pow = qnl_cell_extension_pow_new();
  qnl_cell_extension_pow_set_pow_version(pow, 1);
  // The copies take their sizes from SOL, so its arrays must be no larger than those of the
  // record.
  memcpy(qnl_cell_extension_pow_getarray_pow_nonce(pow), sol->nonce,
         sizeof(sol->nonce));
  qnl_cell_extension_pow_set_pow_effort(pow, sol->effort);
  memcpy(qnl_cell_extension_pow_getarray_pow_seed(pow), sol->seed_head,
         sizeof(sol->seed_head));
  memcpy(qnl_cell_extension_pow_getarray_pow_solution(pow),
         sol->equix_solution, sizeof(sol->equix_solution));
  uint8_t body[UINT8_MAX];
  const ssize_t len = qnl_cell_extension_pow_encode(body, sizeof(body), pow);
  qnl_cell_extension_pow_free(pow);
  if (BUG(len < 0)) return nullptr;
  return extension_field_of(HS_CELL_EXT_POW, body, size_t(len));
}

// The ESTABLISH_INTRO signature prefix as the string the signer takes.
const char *establish_intro_sig_prefix() {
  // Static, so the returned pointer outlives the call. The copy also supplies the terminating NUL
  // that c_str promises.
  static const std::string prefix(ESTABLISH_INTRO_SIG_PREFIX.begin(),
                                  ESTABLISH_INTRO_SIG_PREFIX.end());
  return prefix.c_str();
}

// The INTRODUCE MAC under MAC_KEY over the encoded cell up to the MAC
// (ENCODED, LEN bytes).
void introduce_mac(const uint8_t *mac_key, const uint8_t *encoded, size_t len,
                   uint8_t *mac_out) {
  crypto_mac_sha3_256(mac_out, kMacLen, mac_key, 32, encoded, len);
}

// AES-256 in counter mode from a zero counter, in place.
void aes256_ctr(const uint8_t *key, uint8_t *data, size_t len) {
  // With a fixed IV, two messages under one key would share a keystream, so KEY must be new for
  // each cell. Counter mode is its own inverse: the INTRODUCE1 builder encrypts and the INTRODUCE2
  // parser decrypts with this same call.
  const uint8_t iv[CIPHER_IV_LEN] = {0};
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(key, iv, 256);
  crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(data), len);
  crypto_cipher_free(cipher);
}

}  // namespace

// Builds the cell with which a service asks a relay to act as introduction point; returns its
// length or -1. CIRC_NONCE must point to 20 bytes. It keys the MAC and so ties the cell to the
// circuit, while the signature proves possession of the authentication key. The record is encoded
// three times: as MAC input, as signature input and as the result.
ssize_t hs_cell_build_establish_intro(const char *circ_nonce,
                                      const hs_service_config_t *config,
                                      const hs_service_intro_point_t *ip,
                                      uint8_t *cell_out) {
  vek_assert(circ_nonce);
  vek_assert(config);
  vek_assert(ip);
  vek_assert(cell_out);
  establish_intro_ptr cell(qnl_cell_establish_intro_new());

  qnl_extension_t *ext = qnl_extension_new();
  // The field needs both the service's setting and the introduction point's support; otherwise the
  // extension list goes out empty.
  if (config->intro_dos_enabled && ip->supports_dos_extension)
    extension_add(ext, dos_extension_field(config->intro_dos_rate,
                                           config->intro_dos_burst));
  qnl_cell_establish_intro_set_extensions(cell.get(), ext);

  qnl_cell_establish_intro_set_auth_key_type(cell.get(), 2);
  qnl_cell_establish_intro_set_auth_key_len(cell.get(), ED25519_PUBKEY_LEN);
  qnl_cell_establish_intro_setlen_auth_key(cell.get(), ED25519_PUBKEY_LEN);
  memcpy(qnl_cell_establish_intro_getarray_auth_key(cell.get()),
         ip->auth_key_kp.pubkey.pubkey, ED25519_PUBKEY_LEN);
  // The signature gets its full length before the first encoding, though its bytes come last. The
  // MAC and signature inputs are measured back from the end, so the tail must already have its
  // final size.
  qnl_cell_establish_intro_set_sig_len(cell.get(), ED25519_SIG_LEN);
  qnl_cell_establish_intro_setlen_sig(cell.get(), ED25519_SIG_LEN);

  ssize_t result = -1;
  uint8_t tmp[kBodyMax] = {0};
  uint8_t mac[kMacLen];
  ed25519_signature_t sig;
  ssize_t len = qnl_cell_establish_intro_encode(tmp, sizeof(tmp), cell.get());
  if (BUG(len < 0)) goto done;
  crypto_mac_sha3_256(mac, sizeof(mac),
                      reinterpret_cast<const uint8_t *>(circ_nonce), 20, tmp,
                      size_t(len) - kEstablishIntroMacTail);
  memcpy(qnl_cell_establish_intro_getarray_handshake_mac(cell.get()), mac,
         sizeof(mac));

  // Encoded again because the signature covers the MAC, which the first encoding did not yet
  // contain.
  len = qnl_cell_establish_intro_encode(tmp, sizeof(tmp), cell.get());
  if (BUG(len < 0)) goto done;
  if (ed25519_sign_prefixed(&sig, tmp, size_t(len) - kEstablishIntroSigTail,
                            establish_intro_sig_prefix(),
                            &ip->auth_key_kp) < 0) {
    log_warn(LD_BUG, "Unable to make signature for ESTABLISH_INTRO cell.");
    goto done;
  }
  memcpy(qnl_cell_establish_intro_getarray_sig(cell.get()), sig.sig,
         ED25519_SIG_LEN);
  result = qnl_cell_establish_intro_encode(cell_out, kBodyMax, cell.get());
  if (BUG(result < 0)) result = -1;

done:
  memwipe(tmp, 0, sizeof(tmp));
  memwipe(mac, 0, sizeof(mac));
  return result;
}

// A format check only: nothing from the cell is handed back, and a negative result means that it
// did not parse.
ssize_t hs_cell_parse_intro_established(const uint8_t *payload,
                                        size_t payload_len) {
  qnl_cell_intro_established_t *cell = nullptr;
  const ssize_t r =
      qnl_cell_intro_established_parse(&cell, payload, payload_len);
  qnl_cell_intro_established_free(cell);
  return r;
}

// Builds the client's INTRODUCE1: a clear head naming the introduction point's authentication key,
// then a part encrypted to the service with the rendezvous cookie, onion key and link specifiers.
// Returns the length or -1. The link specifiers are moved out of DATA even if a later step fails,
// so a second call with the same DATA would trip the assert on their number.
ssize_t hs_cell_build_introduce1(const hs_cell_introduce1_data_t *data,
                                 uint8_t *cell_out) {
  vek_assert(data);
  vek_assert(cell_out);
  introduce1_ptr cell(qnl_cell_introduce1_new());
  qnl_cell_introduce1_set_extensions(cell.get(), qnl_extension_new());
  qnl_cell_introduce1_set_auth_key_type(cell.get(), 2);
  qnl_cell_introduce1_set_auth_key_len(cell.get(), ED25519_PUBKEY_LEN);
  qnl_cell_introduce1_setlen_auth_key(cell.get(), ED25519_PUBKEY_LEN);
  memcpy(qnl_cell_introduce1_getarray_auth_key(cell.get()),
         data->auth_pk->pubkey, ED25519_PUBKEY_LEN);

  encrypted_ptr plain(qnl_cell_introduce_encrypted_new());
  qnl_extension_t *ext = qnl_extension_new();
  if (data->cc_enabled)
    extension_add(ext, extension_field_of(HS_CELL_EXT_CC_REQUEST, nullptr, 0));
  if (data->pow_solution)
    extension_add(ext, pow_extension_field(data->pow_solution));
  qnl_cell_introduce_encrypted_set_extensions(plain.get(), ext);
  memcpy(qnl_cell_introduce_encrypted_getarray_rend_cookie(plain.get()),
         data->rendezvous_cookie, HS_REND_COOKIE_LEN);
  qnl_cell_introduce_encrypted_set_onion_key_type(plain.get(), 1);
  qnl_cell_introduce_encrypted_set_onion_key_len(plain.get(),
                                                 CURVE25519_PUBKEY_LEN);
  qnl_cell_introduce_encrypted_setlen_onion_key(plain.get(),
                                                CURVE25519_PUBKEY_LEN);
  memcpy(qnl_cell_introduce_encrypted_getarray_onion_key(plain.get()),
         data->onion_pk->public_key, CURVE25519_PUBKEY_LEN);
  const int nspec = smartlist_len(data->link_specifiers);
  // The count travels in one byte, and without a specifier the service could not locate the
  // rendezvous point.
  vek_assert(nspec >= 1 && nspec <= UINT8_MAX);
  qnl_cell_introduce_encrypted_set_nspec(plain.get(), uint8_t(nspec));
  for (int i = 0; i < nspec; ++i) {
    qnl_cell_introduce_encrypted_add_nspecs(
        plain.get(),
        static_cast<link_specifier_t *>(smartlist_get(data->link_specifiers,
                                                      i)));
  }
  // The specifiers now belong to PLAIN, which frees them. Clearing the list without freeing its
  // elements keeps them from being freed twice.
  smartlist_clear(data->link_specifiers);

  // The encrypted field of the record is still empty, so this measures the head alone.
  const ssize_t head_len = qnl_cell_introduce1_encoded_len(cell.get());
  const ssize_t plain_len0 = qnl_cell_introduce_encrypted_encoded_len(
      plain.get());
  if (BUG(head_len < 0 || plain_len0 < 0)) return -1;
  const size_t full = size_t(head_len) + size_t(plain_len0);
  // Gives short requests one common length: with a minimum of 250, a head and plaintext of 200
  // bytes get 50 bytes of padding. The client key and MAC are not counted, so the finished cell is
  // longer than the minimum.
  if (full < HS_CELL_INTRODUCE1_MIN_SIZE)
    qnl_cell_introduce_encrypted_setlen_pad(plain.get(),
                                            HS_CELL_INTRODUCE1_MIN_SIZE - full);

  ssize_t result = -1;
  uint8_t head[kBodyMax] = {0};
  uint8_t text[kBodyMax] = {0};
  uint8_t encrypted[kBodyMax];
  hs_ntor_intro_cell_keys_t keys;
  size_t enc_len = 0;
  const ssize_t h = qnl_cell_introduce1_encode(head, sizeof(head), cell.get());
  const ssize_t p =
      qnl_cell_introduce_encrypted_encode(text, sizeof(text), plain.get());
  if (BUG(h <= 0 || p <= 0)) goto done;
  if (hs_ntor_client_get_introduce1_keys(data->auth_pk, data->enc_pk,
                                         data->client_kp, data->subcredential,
                                         &keys) < 0)
    goto done;
  // The extra length is the client's 32-byte key in front and the 32-byte MAC behind. A 150-byte
  // plaintext gives 214 bytes, with the MAC at offset 182.
  enc_len = size_t(p) + HS_CELL_INTRODUCE1_ENCRYPTED_MIN_LEN;
  vek_assert(enc_len < kBodyMax);
  {
    // X | ciphertext | MAC over head | X | ciphertext.
    memcpy(encrypted, data->client_kp->pubkey.public_key,
           CURVE25519_PUBKEY_LEN);
    memcpy(encrypted + CURVE25519_PUBKEY_LEN, text, size_t(p));
    // Encryption skips the client's public key, which the service needs in the clear to derive the
    // same keys. It precedes the MAC, which covers the ciphertext, so the service can check a cell
    // before decrypting it.
    aes256_ctr(keys.encryption_key, encrypted + CURVE25519_PUBKEY_LEN,
               size_t(p));
    uint8_t mac_input[2 * kBodyMax];
    const size_t mac_input_len = size_t(h) + enc_len - kMacLen;
    memcpy(mac_input, head, size_t(h));
    memcpy(mac_input + h, encrypted, enc_len - kMacLen);
    introduce_mac(keys.mac_key, mac_input, mac_input_len,
                  encrypted + enc_len - kMacLen);
    memwipe(mac_input, 0, sizeof(mac_input));
  }
  // Filled in only now: set earlier, this field would have become part of the head encoding that
  // the MAC covers.
  qnl_cell_introduce1_setlen_encrypted(cell.get(), enc_len);
  memcpy(qnl_cell_introduce1_getarray_encrypted(cell.get()), encrypted,
         enc_len);
  // The asserts above bound only the encrypted part. A head and encrypted part that together
  // exceed kBodyMax make this encode fail and give -1.
  result = qnl_cell_introduce1_encode(cell_out, kBodyMax, cell.get());
  if (BUG(result < 0)) result = -1;

done:
  memwipe(&keys, 0, sizeof(keys));
  memwipe(head, 0, sizeof(head));
  memwipe(text, 0, sizeof(text));
  memwipe(encrypted, 0, sizeof(encrypted));
  return result;
}

// Frees the list but not its elements, relying on hs_cell_build_introduce1 having moved them into
// the cell. Keys that DATA points to are left alone; only the pointers are wiped.
void hs_cell_introduce1_data_clear(hs_cell_introduce1_data_t *data) {
  if (!data) return;
  smartlist_free(data->link_specifiers);
  memwipe(data, 0, sizeof(*data));
}

namespace {

// Steps 5 and 6 of INTRODUCE2: the key set whose MAC matches, tried for
// every subcredential with the same work, into *KEYS_OUT; 0 or -1.
int intro2_keys_for(const hs_cell_introduce2_data_t *data,
                    const uint8_t *encoded, size_t encoded_len,
                    const uint8_t *encrypted, size_t encrypted_len,
                    hs_ntor_intro_cell_keys_t *keys_out) {
  const size_t n = data->n_subcredentials;
  // One key set for each subcredential: the cell does not say which one the client used, so the
  // MAC has to decide.
  auto *keys = static_cast<hs_ntor_intro_cell_keys_t *>(
      vek_calloc(n, sizeof(hs_ntor_intro_cell_keys_t)));
  memset(keys_out, 0, sizeof(*keys_out));
  int r = hs_ntor_service_get_introduce1_keys_multi(
      data->auth_pk, data->enc_kp, &data->client_pk, n, data->subcredentials,
      keys);
  if (r < 0) {
    log_info(LD_REND, "Invalid INTRODUCE2 encrypted data. Unable to compute "
             "key material");
  } else {
    // The MAC covers the cell up to the encrypted field, then the encrypted
    // field without its MAC: one contiguous run of ENCODED.
    const size_t covered = encoded_len - kMacLen;
    const uint8_t *received = encrypted + encrypted_len - kMacLen;
    // There is no early exit on a match, since the running time would then show which
    // subcredential matched.
    for (size_t i = 0; i < n; ++i) {
      uint8_t mac[kMacLen];
      introduce_mac(keys[i].mac_key, encoded, covered, mac);
      const bool match = vek_memeq(mac, received, kMacLen);
      memcpy_if_true_timei(match, keys_out, &keys[i], sizeof(*keys_out));
      memwipe(mac, 0, sizeof(mac));
    }
    // keys_out starts zeroed and is written only on a match, so all zeros means that no MAC
    // matched. With no subcredentials the loop does not run and the cell is refused the same way.
    if (safe_mem_is_zero(keys_out, sizeof(*keys_out))) {
      log_info(LD_REND, "Invalid MAC validation for INTRODUCE2 cell");
      r = -1;
    }
  }
  // Every candidate set is wiped, including those that did not match; the caller wipes the copy in
  // keys_out.
  memwipe(keys, 0, n * sizeof(*keys));
  vek_free(keys);
  return r;
}

// Step 13 of INTRODUCE2: the extensions of the plaintext. 0, or -1 to
// drop the cell.
int intro2_take_extensions(const qnl_extension_t *ext,
                           hs_cell_introduce2_data_t *data) {
  // The declared count and the parsed list are separate values. The loop follows the count but
  // does not index past the list; on a mismatch it stops and keeps what it has read so far.
  const size_t have = qnl_extension_getlen_fields(ext);
  for (size_t i = 0; i < qnl_extension_get_num(ext); ++i) {
    const qnl_extension_field_t *field =
        i < have ? qnl_extension_getconst_fields(ext, i) : nullptr;
    if (BUG(!field)) break;
    switch (qnl_extension_field_get_field_type(field)) {
      case HS_CELL_EXT_CC_REQUEST:
        // The field's presence is the whole request; its body is not read. Whether the service can
        // honour it is decided by the caller.
        data->cc_enabled = true;
        data->rdv_flags.protocols_known = 1;
        data->rdv_flags.supports_congestion_control = 1;
        break;
      case HS_CELL_EXT_POW:
        // No proof-of-work state is kept here: no solution is ever
        // accepted.
        log_info(LD_REND, "Unsolicited PoW solution in INTRODUCE2 request.");
        log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
               "Invalid PoW cell extension.");
        return -1;
      // Unknown types are passed over, so a client may send extensions this code does not know
      // without losing the introduction.
      default:
        break;
    }
  }
  return 0;
}

}  // namespace

// Turns an INTRODUCE2 payload into the rendezvous data in DATA; returns 0, or -1 to drop the cell.
// Parsing, length, count and replay checks come before the costlier key derivation, and the
// plaintext is not read until the MAC has matched. The caller supplies replay_cache and
// link_specifiers. On -1, DATA may be partly filled, including specifiers already appended to the
// list, which stay the caller's to free.
int hs_cell_parse_introduce2(hs_cell_introduce2_data_t *data,
                             const origin_circuit_t *circ,
                             const hs_service_t *service,
                             const hs_service_intro_point_t *ip) {
  vek_assert(data);
  vek_assert(circ);
  vek_assert(service);
  vek_assert(ip);
  const unsigned circ_id = circ->base_.n_circ_id;
  const char *onion = service->onion_address;

  qnl_cell_introduce1_t *raw = nullptr;
  if (qnl_cell_introduce1_parse(&raw, data->payload, data->payload_len) < 0) {
    log_info(LD_PROTOCOL, "Unable to parse INTRODUCE2 cell on circuit %u "
             "for service %s", circ_id, onion);
    qnl_cell_introduce1_free(raw);
    return -1;
  }
  introduce1_ptr cell(raw);
  log_info(LD_REND, "Received a decodable INTRODUCE2 cell on circuit %u for "
           "service %s. Decoding encrypted section...", circ_id, onion);

  const uint8_t *encrypted =
      qnl_cell_introduce1_getconstarray_encrypted(cell.get());
  const size_t encrypted_len =
      qnl_cell_introduce1_getlen_encrypted(cell.get());
  // Without this check, subtracting the MAC and minimum lengths below could wrap around for a
  // short section.
  if (encrypted_len < HS_CELL_INTRODUCE1_ENCRYPTED_MIN_LEN) {
    log_info(LD_REND, "Invalid INTRODUCE2 encrypted section length for "
             "service %s. Dropping cell.", onion);
    return -1;
  }
  // The size of the replay cache serves as the count of introductions, so reaching introduce2_max
  // drops further cells, here without a log line.
  if (replay_cache_count(data->replay_cache) >= ip->introduce2_max)
    return -1;
  time_t elapsed = 0;
  // Only the encrypted section is compared. A repeated request with a changed clear head is
  // therefore still recognized.
  if (replaycache_test_and_elapsed(data->replay_cache, encrypted,
                                   encrypted_len, &elapsed)) {
    log_warn(LD_REND, "Possible replay detected! An INTRODUCE2 cell with the "
             "same ENCRYPTED section was seen %ld seconds ago. Dropping cell.",
             long(elapsed));
    return -1;
  }

  // Read before the MAC is checked because deriving the MAC key needs it; the MAC then covers
  // these bytes as well.
  memcpy(data->client_pk.public_key, encrypted, CURVE25519_PUBKEY_LEN);
  // The encrypted field ends the body: the MAC covers the payload up to
  // its own last 32 bytes.
  hs_ntor_intro_cell_keys_t keys;
  if (intro2_keys_for(data, data->payload, data->payload_len, encrypted,
                      encrypted_len, &keys) < 0) {
    log_warn(LD_REND, "Could not get valid INTRO2 keys on circuit %u for "
             "service %s", circ_id, onion);
    memwipe(&keys, 0, sizeof(keys));
    return -1;
  }

  const size_t text_len = encrypted_len - HS_CELL_INTRODUCE1_ENCRYPTED_MIN_LEN;
  // A section of exactly the minimum length leaves no plaintext. Asking for one byte then avoids a
  // zero-size allocation.
  auto *text = static_cast<uint8_t *>(vek_malloc(text_len ? text_len : 1));
  memcpy(text, encrypted + CURVE25519_PUBKEY_LEN, text_len);
  aes256_ctr(keys.encryption_key, text, text_len);
  memwipe(&keys, 0, sizeof(keys));

  qnl_cell_introduce_encrypted_t *plain_raw = nullptr;
  const ssize_t parsed =
      qnl_cell_introduce_encrypted_parse(&plain_raw, text, text_len);
  encrypted_ptr plain(plain_raw);
  // Wiped and freed before the result is examined, so the returns below need no cleanup for it.
  memwipe(text, 0, text_len);
  vek_free(text);
  if (parsed < 0) {
    log_info(LD_REND, "Unable to parse the decrypted ENCRYPTED section of "
             "the INTRODUCE2 cell on circuit %u for service %s",
             circ_id, onion);
    return -1;
  }
  const uint8_t key_type =
      qnl_cell_introduce_encrypted_get_onion_key_type(plain.get());
  if (key_type != 1) {
    log_info(LD_REND, "INTRODUCE2 onion key type is invalid. Got %u but "
             "expected %u on circuit %u for service %s", unsigned(key_type),
             1u, circ_id, onion);
    return -1;
  }
  const size_t key_len =
      qnl_cell_introduce_encrypted_getlen_onion_key(plain.get());
  // The length comes from the cell, while the copy below reads CURVE25519_PUBKEY_LEN bytes
  // regardless, so it has to be checked first.
  if (key_len != CURVE25519_PUBKEY_LEN) {
    log_info(LD_REND, "INTRODUCE2 onion key length is invalid. Got %u but "
             "expected %d on circuit %u for service %s", unsigned(key_len),
             int(CURVE25519_PUBKEY_LEN), circ_id, onion);
    return -1;
  }
  memcpy(data->onion_pk.public_key,
         qnl_cell_introduce_encrypted_getconstarray_onion_key(plain.get()),
         CURVE25519_PUBKEY_LEN);
  if (!curve25519_public_key_is_ok(&data->onion_pk)) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Invalid rendezvous onion key in INTRODUCE2 cell on circuit %u "
           "for service %s. Dropping cell.", circ_id, onion);
    return -1;
  }
  memcpy(data->rendezvous_cookie,
         qnl_cell_introduce_encrypted_getconstarray_rend_cookie(plain.get()),
         HS_REND_COOKIE_LEN);
  for (size_t i = 0;
       i < qnl_cell_introduce_encrypted_getlen_nspecs(plain.get()); ++i) {
    // Duplicated because PLAIN frees its own specifiers on return, while those in the caller's
    // list must live on.
    link_specifier_t *copy = link_specifier_dup(
        qnl_cell_introduce_encrypted_getconst_nspecs(plain.get(), i));
    if (BUG(!copy)) return -1;
    smartlist_add(data->link_specifiers, copy);
  }
  if (intro2_take_extensions(
          qnl_cell_introduce_encrypted_getconst_extensions(plain.get()),
          data) < 0)
    return -1;
  // Placed after the extensions, which may set cc_enabled. A request that cannot be met drops the
  // whole cell and is not quietly ignored.
  if (data->cc_enabled && !congestion_control_enabled()) return -1;

  // Reached only after the other checks have passed. Adding sooner would let cells that are then
  // rejected use up introduce2_max. The result is ignored because repeats were turned away above.
  replaycache_add_and_test(data->replay_cache, encrypted, encrypted_len);
  log_info(LD_REND, "Valid INTRODUCE2 cell. Willing to launch rendezvous "
           "circuit.");
  return 0;
}

// Builds the service's answer, which the rendezvous point matches to the waiting client by its
// cookie. A failed encoding stops at the assert and is not reported, so the caller must keep the
// cookie and handshake info together within kBodyMax.
ssize_t hs_cell_build_rendezvous1(const uint8_t *rendezvous_cookie,
                                  size_t rendezvous_cookie_len,
                                  const uint8_t *rendezvous_handshake_info,
                                  size_t rendezvous_handshake_info_len,
                                  uint8_t *cell_out) {
  vek_assert(rendezvous_cookie);
  vek_assert(rendezvous_cookie_len == HS_REND_COOKIE_LEN);
  vek_assert(rendezvous_handshake_info);
  vek_assert(cell_out);
  qnl_cell_rendezvous1_t *cell = qnl_cell_rendezvous1_new();
  memcpy(qnl_cell_rendezvous1_getarray_rendezvous_cookie(cell),
         rendezvous_cookie, rendezvous_cookie_len);
  qnl_cell_rendezvous1_setlen_handshake_info(cell,
                                             rendezvous_handshake_info_len);
  memcpy(qnl_cell_rendezvous1_getarray_handshake_info(cell),
         rendezvous_handshake_info, rendezvous_handshake_info_len);
  const ssize_t len = qnl_cell_rendezvous1_encode(cell_out, kBodyMax, cell);
  qnl_cell_rendezvous1_free(cell);
  vek_assert(len > 0);
  return len;
}

// The body is the cookie alone, so no record is needed and CELL_OUT must hold only
// HS_REND_COOKIE_LEN bytes.
ssize_t hs_cell_build_establish_rendezvous(const uint8_t *rendezvous_cookie,
                                           uint8_t *cell_out) {
  vek_assert(rendezvous_cookie);
  vek_assert(cell_out);
  memcpy(cell_out, rendezvous_cookie, HS_REND_COOKIE_LEN);
  return HS_REND_COOKIE_LEN;
}

// Returns the status sent by the introduction point, or -1 if the cell does not parse. A refusal
// by the relay is a parsed status and not -1, so callers have to tell the two apart.
int hs_cell_parse_introduce_ack(const uint8_t *payload, size_t payload_len) {
  qnl_cell_introduce_ack_t *cell = nullptr;
  int status = -1;
  if (qnl_cell_introduce_ack_parse(&cell, payload, payload_len) < 0)
    log_info(LD_REND, "Invalid INTRODUCE_ACK cell. Unable to parse it.");
  else
    status = qnl_cell_introduce_ack_get_status(cell);
  qnl_cell_introduce_ack_free(cell);
  return status;
}

// Copies the service's handshake info out; on -1 the caller's buffer is left untouched. The assert
// pins the length to the protocol's fixed size, since the copy takes its size from the caller and
// not from the cell. The bytes are not verified here, so completing the handshake is up to the
// caller.
int hs_cell_parse_rendezvous2(const uint8_t *payload, size_t payload_len,
                              uint8_t *handshake_info,
                              size_t handshake_info_len) {
  vek_assert(handshake_info);
  vek_assert(handshake_info_len == HS_CELL_RENDEZVOUS_HANDSHAKE_INFO_LEN);
  qnl_cell_rendezvous2_t *cell = nullptr;
  int r = -1;
  if (qnl_cell_rendezvous2_parse(&cell, payload, payload_len) < 0) {
    log_info(LD_REND, "Invalid RENDEZVOUS2 cell. Unable to parse it.");
  } else {
    memcpy(handshake_info, qnl_cell_rendezvous2_getarray_handshake_info(cell),
           handshake_info_len);
    r = 0;
  }
  qnl_cell_rendezvous2_free(cell);
  return r;
}
