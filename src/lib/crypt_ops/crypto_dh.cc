// Diffie-Hellman over the library's DH objects.
#include "lib/crypt_ops/crypto_dh.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/crypto.h>

#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

// Performs Diffie-Hellman through OpenSSL DH objects, each held by a small record that owns one
// reference. The shared primes and generator are built once from hex and duplicated into every new
// object, so existing objects do not depend on the shared copies. A key pair comes from an
// explicit call or from the first request for the public value, and must exist before the
// handshake, which does not create one. The handshake range-checks the peer's value and yields the
// raw secret; crypto_dh_compute_secret runs that through the key derivation and wipes it.
struct crypto_dh_t {
  DH *dh;  // owned reference
};

// Five pieces of 48 digits and one of 16 make 256 hex digits, or 128 bytes, matching
// DH1024_KEY_LEN.
const char OAKLEY_PRIME_2[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";

// Ten pieces of 48 digits and one of 32 make 512 hex digits, or 256 bytes.
const char TLS_DH_PRIME[] =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1"
    "D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD6561"
    "2433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE735"
    "30ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB19"
    "0B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD73"
    "3BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF";

namespace {

// Shared parameters, written only at start-up and shutdown.
BIGNUM *dh_param_p = nullptr;
BIGNUM *dh_param_p_tls = nullptr;
BIGNUM *dh_param_g = nullptr;

// Private exponents of 320 bits: twice the strength of the 1024-bit group
// with a comfortable margin, and much cheaper than full-size exponents.
constexpr int DH_PRIVATE_KEY_BITS = 320;

BIGNUM *bignum_from_hex(const char *hex) {
  BIGNUM *result = nullptr;
  // With a null pointer in RESULT, BN_hex2bn allocates the number itself. It returns the count of
  // digits read, or 0 on failure. The caller owns the result.
  vek_assert(BN_hex2bn(&result, hex) > 0);
  return result;
}

// A new library DH object over P and the generator, or null.
DH *new_openssl_dh_from_params(const BIGNUM *p, const BIGNUM *g) {
  DH *dh = DH_new();
  // Copies, because the DH object takes over the numbers it is given and frees them with itself,
  // while the shared parameters must live on.
  BIGNUM *dh_p = BN_dup(p);
  BIGNUM *dh_g = BN_dup(g);
  // DH_set0_pqg comes last and takes ownership only when it succeeds. Whenever this branch is
  // entered, P and G therefore still belong to this function and are freed here; the free calls
  // accept null.
  if (!dh || !dh_p || !dh_g || !DH_set0_pqg(dh, dh_p, nullptr, dh_g)) {
    BN_free(dh_p);
    BN_free(dh_g);
    DH_free(dh);
    crypto_openssl_log_errors(LOG_WARN, "creating DH object");
    return nullptr;
  }
  // From here on the object owns both numbers, so DH_free alone releases them; freeing them
  // separately would free them twice.
  if (!DH_set_length(dh, DH_PRIVATE_KEY_BITS)) {
    DH_free(dh);
    crypto_openssl_log_errors(LOG_WARN, "creating DH object");
    return nullptr;
  }
  return dh;
}

// 0 when 2 <= BN <= p-2; otherwise logs at SEVERITY and returns -1.
int vek_check_dh_key(int severity, const BIGNUM *bn, const BIGNUM *p) {
  vek_assert(bn);
  BIGNUM *x = BN_new();
  vek_assert(x);
  int result = 0;
  // X serves as both bounds in turn, first 1 and then p-1. With p = 23, the values 2 to 21 pass,
  // while 0, 1 and 22 are rejected: their powers take at most two values, so the shared secret
  // would be predictable.
  vek_assert(BN_set_word(x, 1));
  if (BN_cmp(bn, x) <= 0) {
    log_fn(severity, LD_CRYPTO, "DH key must be at least 2.");
    result = -1;
  } else {
    vek_assert(BN_copy(x, p));
    vek_assert(BN_sub_word(x, 1));
    if (BN_cmp(bn, x) >= 0) {
      log_fn(severity, LD_CRYPTO, "DH key must be at most p-2.");
      result = -1;
    }
  }
  BN_clear_free(x);
  if (result < 0) {
    char *s = BN_bn2hex(bn);
    log_fn(severity, LD_CRYPTO, "Rejecting insecure DH key [%s]",
           s ? s : "?");
    OPENSSL_free(s);
  }
  return result;
}

// The pointer is borrowed from the DH object and must not be freed. It is null until a key pair
// has been generated.
const BIGNUM *pub_key_of(const DH *dh) {
  const BIGNUM *pub = nullptr;
  DH_get0_key(dh, &pub, nullptr);
  return pub;
}

}  // namespace

void crypto_dh_init(void) {
  // The three parameters exist together or not at all; a partly filled set stops at the assertions
  // below.
  if (dh_param_g && dh_param_p && dh_param_p_tls)
    return;
  vek_assert(dh_param_g == nullptr);
  vek_assert(dh_param_p == nullptr);
  vek_assert(dh_param_p_tls == nullptr);
  dh_param_g = BN_new();
  vek_assert(dh_param_g);
  vek_assert(BN_set_word(dh_param_g, DH_GENERATOR));
  dh_param_p = bignum_from_hex(OAKLEY_PRIME_2);
  dh_param_p_tls = bignum_from_hex(TLS_DH_PRIME);
}

void crypto_dh_free_all(void) {
  BN_clear_free(dh_param_p);
  BN_clear_free(dh_param_p_tls);
  BN_clear_free(dh_param_g);
  // Cleared pointers let a later crypto_dh_init build the set again, and make a second call here
  // harmless.
  dh_param_p = dh_param_p_tls = dh_param_g = nullptr;
}

crypto_dh_t *crypto_dh_new(int dh_type) {
  vek_assert(dh_type == DH_TYPE_CIRCUIT || dh_type == DH_TYPE_REND ||
             dh_type == DH_TYPE_TLS);
  if (!dh_param_p)
    crypto_dh_init();
  const BIGNUM *p = dh_type == DH_TYPE_TLS ? dh_param_p_tls : dh_param_p;
  DH *dh = new_openssl_dh_from_params(p, dh_param_g);
  if (!dh)
    return nullptr;
  auto *res = static_cast<crypto_dh_t *>(vek_malloc_zero(sizeof(crypto_dh_t)));
  res->dh = dh;
  return res;
}

dh_st *crypto_dh_new_openssl_tls(void) {
  if (!dh_param_p_tls)
    crypto_dh_init();
  return new_openssl_dh_from_params(dh_param_p_tls, dh_param_g);
}

crypto_dh_t *crypto_dh_dup(const crypto_dh_t *dh) {
  vek_assert(dh && dh->dh);
  auto *res = static_cast<crypto_dh_t *>(vek_malloc_zero(sizeof(crypto_dh_t)));
  // The extra reference is what lets each record be freed on its own. Both records see one key
  // pair: a key generated through either appears in the other.
  vek_assert(DH_up_ref(dh->dh));
  res->dh = dh->dh;
  return res;
}

int crypto_dh_get_bytes(crypto_dh_t *dh) {
  vek_assert(dh);
  return DH_size(dh->dh);
}

int crypto_dh_generate_public(crypto_dh_t *dh) {
  vek_assert(dh);
  if (!DH_generate_key(dh->dh)) {
    crypto_openssl_log_errors(LOG_WARN, "generating DH key");
    return -1;
  }
  // Our own value must meet the bounds applied to a peer's, or a peer making the same check would
  // refuse it. The prime is read from the object, so the test fits either group.
  if (vek_check_dh_key(LOG_WARN, pub_key_of(dh->dh), DH_get0_p(dh->dh)) < 0) {
    log_warn(LD_CRYPTO, "Weird! Our own DH key was invalid.  I guess "
             "once-in-the-universe chances really do happen.  Treating as "
             "a failure.");
    return -1;
  }
  return 0;
}

int crypto_dh_get_public(crypto_dh_t *dh, char *pubkey_out,
                         size_t pubkey_out_len) {
  vek_assert(dh);
  // An existing key pair is kept, so repeated calls return the same public value.
  if (!pub_key_of(dh->dh) && crypto_dh_generate_public(dh) < 0)
    return -1;
  const BIGNUM *pub = pub_key_of(dh->dh);
  vek_assert(pub);
  const int bytes = BN_num_bytes(pub);
  vek_assert(bytes >= 0);
  if (pubkey_out_len < size_t(bytes)) {
    log_warn(LD_CRYPTO, "Weird! pubkey_len (%d) was smaller than key length "
             "(%d)", int(pubkey_out_len), bytes);
    return -1;
  }
  // BN_bn2bin writes no leading zeros, so the cleared buffer supplies the padding. A value of 127
  // bytes in a 128-byte buffer is written at offset 1, leaving byte 0 zero.
  memwipe(pubkey_out, 0, pubkey_out_len);
  BN_bn2bin(pub, reinterpret_cast<unsigned char *>(pubkey_out) +
                     (pubkey_out_len - size_t(bytes)));
  return 0;
}

ssize_t crypto_dh_handshake(int severity, crypto_dh_t *dh,
                            const char *pubkey, size_t pubkey_len,
                            unsigned char *secret_out,
                            size_t secret_bytes_out) {
  vek_assert(dh);
  vek_assert(secret_bytes_out < KDF_TAP_MAX_OUT_LEN);
  vek_assert(pubkey_len < INT32_MAX);
  // DH_compute_key is not told the size of its output buffer and may write up to DH_size bytes, so
  // the room has to be checked beforehand.
  if (BUG(size_t(DH_size(dh->dh)) > secret_bytes_out)) {
    crypto_openssl_log_errors(LOG_WARN, "completing DH handshake");
    return -1;
  }
  BIGNUM *peer = BN_bin2bn(reinterpret_cast<const unsigned char *>(pubkey),
                           int(pubkey_len), nullptr);
  if (!peer) {
    crypto_openssl_log_errors(LOG_WARN, "completing DH handshake");
    return -1;
  }
  ssize_t result = -1;
  if (vek_check_dh_key(severity, peer, DH_get0_p(dh->dh)) < 0) {
    log_fn(severity, LD_CRYPTO, "Rejected invalid g^x");
  } else {
    // The length returned excludes leading zero bytes, so it can be smaller than the modulus size.
    // The call fails with -1 if this side has no private key yet.
    const int n = DH_compute_key(secret_out, peer, dh->dh);
    if (n < 0)
      log_warn(LD_CRYPTO, "DH_compute_key() failed.");
    else
      result = n;
  }
  crypto_openssl_log_errors(LOG_WARN, "completing DH handshake");
  BN_clear_free(peer);
  return result;
}

ssize_t crypto_dh_compute_secret(int severity, crypto_dh_t *dh,
                                 const char *pubkey, size_t pubkey_len,
                                 char *secret_out, size_t secret_bytes_out) {
  vek_assert(secret_bytes_out < KDF_TAP_MAX_OUT_LEN);
  // Scratch space of exactly the modulus size, which is what the handshake requires, however many
  // bytes the caller wants derived.
  const size_t secret_len = size_t(crypto_dh_get_bytes(dh));
  auto *secret_tmp = static_cast<unsigned char *>(vek_malloc(secret_len));
  ssize_t result = -1;
  const ssize_t n = crypto_dh_handshake(severity, dh, pubkey, pubkey_len,
                                        secret_tmp, secret_len);
  // The derivation takes the N bytes actually produced, without padding. Both sides must do the
  // same: a secret padded to full size would give different keys.
  if (n >= 0 &&
      crypto_expand_key_material_TAP(
          secret_tmp, size_t(n), reinterpret_cast<uint8_t *>(secret_out),
          secret_bytes_out) == 0)
    result = ssize_t(secret_bytes_out);
  // Runs on failure too, and covers the whole buffer, not just the N bytes reported.
  memwipe(secret_tmp, 0, secret_len);
  vek_free(secret_tmp);
  return result;
}

void crypto_dh_free_(crypto_dh_t *dh) {
  if (!dh)
    return;
  // Drops one reference only; the key pair survives while a duplicate still holds the object.
  DH_free(dh->dh);
  vek_free(dh);
}
