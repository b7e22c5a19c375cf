// Commits and reveals: our own generated, others' parsed from vote and
// state-file lines, and a reveal checked against its commitment.
#include <cstring>

#include "feature/dirauth/shared_random.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/authority_cert_st.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"

namespace {

// Stores V most significant byte first by peeling off the low byte from index 7 down to 0: 0x0102
// becomes six zero bytes, then 01 and 02. get_be64 is the inverse.
void set_be64(uint8_t *out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[i] = uint8_t(v);
}

uint64_t get_be64(const uint8_t *in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | in[i];
  return v;
}

// The memory is zeroed, so `valid` is 0, both timestamps are 0 and both encoded strings are empty.
// An empty encoded_reveal is how commit_line_value recognises a commit without a reveal.
sr_commit_t *commit_new(void) {
  auto *c = static_cast<sr_commit_t *>(vek_malloc_zero(sizeof(sr_commit_t)));
  c->alg = DIGEST_SHA3_256;
  return c;
}

// Writes the base64 of be64(TS) followed by the 32 bytes of BODY to OUT
// (57 bytes); false when it does not come out at the expected length.
bool encode_ts_and_body(char *out, uint64_t ts, const void *body) {
  uint8_t raw[SR_COMMIT_LEN];
  set_be64(raw, ts);
  memcpy(raw + 8, body, SR_COMMIT_LEN - 8);
  // The 40 raw bytes make 13 full groups of three and one left over, so 14 groups of four
  // characters: 56, plus the terminating NUL that the size argument leaves room for.
  const int n = base64_encode(out, SR_COMMIT_BASE64_LEN + 1, raw, sizeof(raw),
                              0);
  // For a reveal, these bytes hold the secret random number, so the stack copy is cleared whether
  // or not the encoding worked.
  memwipe(raw, 0, sizeof(raw));
  return n == SR_COMMIT_BASE64_LEN;
}

// The digest covers the base64 text of the reveal, not its decoded bytes. It reads exactly
// SR_REVEAL_BASE64_LEN characters whatever the string length, so callers must pass a buffer at
// least that large.
void hash_reveal(const char *encoded_reveal, char *out) {
  crypto_digest256(out, encoded_reveal, SR_REVEAL_BASE64_LEN,
                   DIGEST_SHA3_256);
}

// The outcome of decoding one base64 field into 40 bytes.
enum class decoded { ok, too_long, undecodable, bad_length };

// OUT is written only on decoded::ok. *LEN_OUT is set on every result except too_long, and is
// negative when the text is not base64.
decoded decode_field(const char *text, uint8_t *out, int *len_out) {
  const size_t len = strlen(text);
  if (len > size_t(SR_COMMIT_BASE64_LEN))
    return decoded::too_long;
  // Two spare bytes, because 56 characters without padding decode to 42 bytes. Such text is then
  // reported as bad_length instead of failing for lack of room.
  uint8_t buf[SR_COMMIT_LEN + 2];
  const int n = base64_decode(buf, sizeof(buf), text, len);
  *len_out = n;
  decoded r = decoded::ok;
  if (n < 0)
    r = decoded::undecodable;
  else if (n != SR_COMMIT_LEN)
    r = decoded::bad_length;
  else
    memcpy(out, buf, SR_COMMIT_LEN);
  memwipe(buf, 0, sizeof(buf));
  return r;
}

// TEXT decoded, so it is at most 56 characters.
void copy_field_text(char (&dst)[SR_COMMIT_BASE64_LEN + 1], const char *text) {
  // The destination holds 56 characters and the NUL, and decode_field has already refused anything
  // longer, so this copy depends on being called after a successful decode.
  const size_t n = strlen(text);
  memcpy(dst, text, n);
  dst[n] = '\0';
}

// Fills the commit timestamp, the hashed reveal and the encoded text, or leaves all three
// untouched on failure. The identity hex must already be set, since the warnings print it. Text
// that is too long is refused without a message.
bool parse_commit_field(sr_commit_t *c, const char *text) {
  uint8_t raw[SR_COMMIT_LEN];
  int n = 0;
  switch (decode_field(text, raw, &n)) {
    case decoded::too_long:
      return false;
    case decoded::undecodable:
      log_warn(LD_DIR, "SR: Commit from authority %s can't be decoded.",
               c->rsa_identity_hex);
      return false;
    case decoded::bad_length:
      log_warn(LD_DIR,
               "SR: Commit from authority %s decoded length doesn't match "
               "the expected length (%d vs %u).",
               c->rsa_identity_hex, n, unsigned(SR_COMMIT_LEN));
      return false;
    case decoded::ok:
      break;
  }
  c->commit_ts = get_be64(raw);
  memcpy(c->hashed_reveal, raw + 8, sizeof(c->hashed_reveal));
  copy_field_text(c->encoded_commit, text);
  return true;
}

// Reads the same layout as a commit, 8 bytes of timestamp and then 32 of body, but here the body
// is the random number itself. Every case leaves through the end of the function so that the raw
// bytes are wiped.
bool parse_reveal_field(sr_commit_t *c, const char *text) {
  uint8_t raw[SR_REVEAL_LEN];
  int n = 0;
  bool ok = false;
  switch (decode_field(text, raw, &n)) {
    case decoded::too_long:
      break;
    case decoded::undecodable:
      log_warn(LD_DIR, "SR: Reveal from authority %s can't be decoded.",
               c->rsa_identity_hex);
      break;
    case decoded::bad_length:
      log_warn(LD_DIR,
               "SR: Reveal from authority %s decoded length is doesn't match "
               "the expected length (%d vs %u)",
               c->rsa_identity_hex, n, unsigned(SR_REVEAL_LEN));
      break;
    case decoded::ok:
      c->reveal_ts = get_be64(raw);
      memcpy(c->random_number, raw + 8, sizeof(c->random_number));
      copy_field_text(c->encoded_reveal, text);
      ok = true;
      break;
  }
  memwipe(raw, 0, sizeof(raw));
  return ok;
}

}  // namespace

// The whole struct is wiped before it is freed because it may hold a random number that has not
// been revealed yet.
void sr_commit_free_(sr_commit_t *commit) {
  if (!commit)
    return;
  memwipe(commit, 0, sizeof(*commit));
  vek_free(commit);
}

// Returns a separate allocation that the caller owns, or null for null, so a missing value can be
// passed through without a check.
sr_srv_t *sr_srv_dup(const sr_srv_t *srv) {
  if (!srv)
    return nullptr;
  auto *dup = static_cast<sr_srv_t *>(vek_malloc_zero(sizeof(sr_srv_t)));
  *dup = *srv;
  return dup;
}

// Builds the commit from the inside out: random number, encoded reveal, hash of that text, then
// the encoded commit around the hash. Each step reads the result of the one before it, so the
// order is fixed. The caller owns the result; null means that the key digest or an encoding
// failed.
sr_commit_t *sr_generate_our_commit(time_t timestamp,
                                    const authority_cert_t *my_cert) {
  sr_commit_t *c = commit_new();
  if (crypto_pk_get_digest(my_cert->identity_key, c->rsa_identity) < 0) {
    sr_commit_free(c);
    return nullptr;
  }
  base16_encode(c->rsa_identity_hex, sizeof(c->rsa_identity_hex),
                c->rsa_identity, sizeof(c->rsa_identity));
  crypto_strongest_rand(c->random_number, sizeof(c->random_number));
  // Both timestamps must be equal, as verify_commit_and_reveal rejects a pair that differs.
  c->commit_ts = c->reveal_ts = uint64_t(timestamp);
  if (!encode_ts_and_body(c->encoded_reveal, c->reveal_ts,
                          c->random_number)) {
    log_err(LD_DIR, "SR: Unable to encode our reveal value!");
    sr_commit_free(c);
    return nullptr;
  }
  hash_reveal(c->encoded_reveal, c->hashed_reveal);
  if (!encode_ts_and_body(c->encoded_commit, c->commit_ts,
                          c->hashed_reveal)) {
    log_err(LD_DIR, "SR: Unable to encode our commit value!");
    sr_commit_free(c);
    return nullptr;
  }
  log_debug(LD_DIR, "SR: Generated our commitment:");
  log_debug(LD_DIR, "SR: Commit from %s", c->rsa_identity_hex);
  log_debug(LD_DIR, "SR: Commit: [TS: %lu] [Encoded: %s]",
            static_cast<unsigned long>(c->commit_ts), c->encoded_commit);
  log_debug(LD_DIR, "SR: Reveal: [TS: %lu] [Encoded: %s]",
            static_cast<unsigned long>(c->reveal_ts), c->encoded_reveal);
  c->valid = 1;
  return c;
}

// Expects the words version, algorithm, identity in hex, commit and, optionally, reveal; words
// after the fifth are ignored. The words stay the caller's. The returned commit still has `valid`
// at 0, and its reveal has not been compared with its commitment.
sr_commit_t *sr_parse_commit(const smartlist_t *args) {
  if (smartlist_len(args) < 4)
    return nullptr;
  auto arg = [args](int i) {
    return static_cast<const char *>(smartlist_get(args, i));
  };
  // A version that is not a number reads as 0, which we speak.
  const uint64_t version =
      vek_parse_uint64(arg(0), 10, 0, UINT64_MAX, nullptr, nullptr);
  if (version > SR_PROTO_VERSION) {
    log_info(LD_DIR, "SR: Commit version %u (%s) is not supported.",
             unsigned(version), arg(0));
    return nullptr;
  }
  if (strcmp(arg(1), SR_ALG_NAME) != 0) {
    log_warn(LD_DIR, "SR: Commit algorithm %s is not recognized.", arg(1));
    return nullptr;
  }
  sr_commit_t *c = commit_new();
  // The length is checked first so that base16_decode reads exactly HEX_DIGEST_LEN characters of a
  // string that has them.
  if (strlen(arg(2)) != HEX_DIGEST_LEN ||
      base16_decode(c->rsa_identity, sizeof(c->rsa_identity), arg(2),
                    HEX_DIGEST_LEN) != int(DIGEST_LEN)) {
    log_warn(LD_DIR, "SR: RSA fingerprint %s not decodable", arg(2));
    sr_commit_free(c);
    return nullptr;
  }
  // The hex is made again from the decoded bytes rather than copied, so the stored spelling does
  // not depend on the letter case of the input.
  base16_encode(c->rsa_identity_hex, sizeof(c->rsa_identity_hex),
                c->rsa_identity, sizeof(c->rsa_identity));
  // A reveal that is present but malformed rejects the whole commit, while an absent one is
  // accepted and leaves reveal_ts at 0.
  if (!parse_commit_field(c, arg(3)) ||
      (smartlist_len(args) > 4 && !parse_reveal_field(c, arg(4)))) {
    sr_commit_free(c);
    return nullptr;
  }
  return c;
}

// Recomputes the hash from the reveal text and compares it with the one inside the commit. A
// commit without a reveal normally fails at the timestamps already, since its reveal_ts is still
// 0.
bool verify_commit_and_reveal(const sr_commit_t *commit) {
  log_debug(LD_DIR, "SR: Validating commit from authority %s",
            commit->rsa_identity_hex);
  if (commit->commit_ts != commit->reveal_ts) {
    log_warn(LD_DIR, "SR: Commit timestamp %lu doesn't match reveal "
                     "timestamp %lu",
             static_cast<unsigned long>(commit->commit_ts),
             static_cast<unsigned long>(commit->reveal_ts));
    return false;
  }
  char hashed[DIGEST256_LEN];
  hash_reveal(commit->encoded_reveal, hashed);
  if (memcmp(hashed, commit->hashed_reveal, sizeof(hashed)) != 0) {
    log_warn(LD_DIR, "SR: Received reveal value from authority %s doesn't "
                     "match the commit value.",
             commit->rsa_identity_hex);
    return false;
  }
  return true;
}
