// Start-up of the relay's keys, in a fixed order: the RSA identity first
// (it signs the cross-certificate over the Ed25519 master key and the TLS
// certificates), then the Ed25519 and family keys, the onion keys, the TLS
// contexts, the link certificate over the new TLS certificate, and the
// fingerprint files.
#include "feature/relay/router.h"

#include <ctime>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/addr_policy_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "feature/client/transports.h"
#include "feature/dirauth/authmode.h"
#include "feature/keymgt/keyfile_rsa.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router_keys_internal.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context.h"

namespace {

constexpr char kIdentityKeyFile[] = "secret_id_key";
// Random TLS certificate lifetimes: whole days in [5, 365).
constexpr unsigned kMinTlsLifetime = 5 * 86400;
// This upper bound is exclusive, so after rounding down to whole days the longest random lifetime
// is 364 days.
constexpr unsigned kMaxTlsLifetime = 365 * 86400;
constexpr unsigned kSecondsPerDay = 86400;
constexpr int kRelayRsaKeyBits = 1024;

// Owned here and replaced only through set_server_identity_key, which keeps the digest below in
// step with it.
crypto_pk_t *server_identitykey = nullptr;
// Meaningful only while server_identitykey is set.
char server_identitykey_digest[DIGEST_LEN];
crypto_pk_t *client_identitykey = nullptr;
bool new_relay_notice_given = false;

// True when the relay's identity is wanted: a relay, or the
// key-expiration command whatever the role.
bool identity_wanted(const or_options_t *options) {
  return server_mode(options) || options->command == CMD_KEY_EXPIRATION;
}

// A new 1024-bit RSA key, or null (logged).
crypto_pk_t *new_rsa_key(void) {
  crypto_pk_t *key = crypto_pk_new();
  if (key && crypto_pk_generate_key(key) == 0)
    return key;
  log_err(LD_GENERAL, "Error generating onion key");
  crypto_pk_free(key);
  return nullptr;
}

// Creates the key file if there is none, so a first start gets an identity. The key then belongs
// to set_server_identity_key and must not be freed here.
int load_identity_key(void) {
  char *fname = get_keydir_fname(kIdentityKeyFile);
  log_info(LD_GENERAL, "Reading/making identity key \"%s\"...", fname);
  crypto_pk_t *key = load_relay_rsa_key(fname, true);
  vek_free(fname);
  if (!key)
    return -1;
  set_server_identity_key(key);
  return 0;
}

// The TLS identity of outgoing links: the identity key on a public relay,
// where peers may learn who we are anyway; a throwaway key otherwise.
int set_client_identity_for(const or_options_t *options) {
  // The public relay's key is duplicated because the two identity globals are freed separately.
  // This branch needs the server identity to be loaded already, as get_server_identity_key asserts
  // it.
  crypto_pk_t *key = public_server_mode(options)
                         ? crypto_pk_dup_key(get_server_identity_key())
                         : new_rsa_key();
  if (!key)
    return -1;
  set_client_identity_key(key);
  return 0;
}

// The Ed25519 keys (and, on a normal run, the family keys). -1, 0 or 1
// (the signing key changed), as load_ed_keys answers.
int load_ed25519_keys(const or_options_t *options, time_t now) {
  const int changed = load_ed_keys(options, now);
  if (changed < 0)
    return -1;
  if (options->command == CMD_RUN &&
      load_family_id_keys(options, networkstatus_get_latest_consensus()) < 0)
    return -1;
  // Passed on unchanged, because init_keys hands the difference between 0 and 1 to the link
  // certificate step.
  return changed;
}

int write_fingerprint_files(const or_options_t *options) {
  if (router_write_fingerprint(0, 0) < 0) {
    log_err(LD_FS, "Error writing fingerprint to file");
    return -1;
  }
  // The hashed fingerprint is written whenever this is not a public relay, as on a bridge. The
  // plain and the Ed25519 files are written in either case.
  if (!public_server_mode(options) && router_write_fingerprint(1, 0) < 0) {
    log_err(LD_FS, "Error writing hashed fingerprint to file");
    return -1;
  }
  if (router_write_fingerprint(0, 1) < 0) {
    log_err(LD_FS, "Error writing ed25519 identity to file");
    return -1;
  }
  return 0;
}

}  // namespace

// The caller owns the returned key. With CREATE a missing file is made; a key of the wrong size is
// freed and refused whether it was read or made.
crypto_pk_t *load_relay_rsa_key(const char *fname, bool create) {
  int created = 0;
  crypto_pk_t *key = init_key_from_file(fname, create, LOG_ERR, &created);
  if (!key)
    return nullptr;
  // Peers take identity and TAP keys of 1024 bits only, and every
  // signature made with them has room for no more.
  const int bits = crypto_pk_num_bits(key);
  if (bits != kRelayRsaKeyBits) {
    log_err(LD_GENERAL,
            "The key in \"%s\" is a %d-bit RSA key; it must have %d bits.",
            fname, bits, kRelayRsaKeyBits);
    crypto_pk_free(key);
    return nullptr;
  }
  // Given once per process, even when several key files are created in the same start.
  if (created && !new_relay_notice_given) {
    log_notice(LD_GENERAL,
               "You are running a new relay. Thanks for helping the Vek "
               "network! If you wish to know what will happen in the "
               "upcoming weeks regarding its usage, have a look at the "
               "new-relay lifecycle in the relay operator documentation.");
    new_relay_notice_given = true;
  }
  return key;
}

// The throwaway key must be installed before the TLS context is made, because
// router_initialize_tls_context asserts that a client identity exists. Each call makes a new key.
int init_keys_client(void) {
  crypto_pk_t *key = new_rsa_key();
  if (!key)
    return -1;
  set_client_identity_key(key);
  if (router_initialize_tls_context() < 0) {
    log_err(LD_GENERAL, "Error creating TLS context for Vek client.");
    return -1;
  }
  return 0;
}

// Each step relies on those before it, and the first failure ends start-up with -1, leaving keys
// already installed in place. Processes that want no relay identity take the short client path.
int init_keys(void) {
  const or_options_t *options = get_options();
  if (!identity_wanted(options))
    return init_keys_client();
  const time_t now = time(nullptr);
  if (create_keys_directory(options) < 0)
    return -1;
  if (authdir_mode_v3(options) && init_authority_keysets(options) < 0)
    return -1;
  // The server identity must be first: on a public relay the client identity is a copy of it.
  if (load_identity_key() < 0 || set_client_identity_for(options) < 0)
    return -1;
  const int signing_key_changed = load_ed25519_keys(options, now);
  if (signing_key_changed < 0 || router_load_onion_keys(options, now) < 0)
    return -1;
  if (router_initialize_tls_context() < 0) {
    log_err(LD_GENERAL, "Error initializing TLS context");
    return -1;
  }
  // Follows the TLS context, whose new certificate it covers. The last argument tells whether the
  // signing key has just changed.
  if (generate_ed_link_cert(options, now, signing_key_changed > 0) < 0) {
    log_err(LD_GENERAL, "Couldn't make link cert");
    return -1;
  }
  if (authdir_mode_v3(options) && init_authority_own_descriptor() < 0)
    return -1;
  if (write_fingerprint_files(options) < 0)
    return -1;
  return authdir_mode(options) ? init_authority_listing(options) : 0;
}

// Takes ownership of KEY and frees the old one first, so KEY must not be the key already
// installed. A failed digest aborts the process, since a digest that does not match the key would
// make router_digest_is_me answer wrongly. The bridge lines are updated last, once key and digest
// agree.
void set_server_identity_key(crypto_pk_t *key) {
  crypto_pk_free(server_identitykey);
  server_identitykey = key;
  if (crypto_pk_get_digest(server_identitykey, server_identitykey_digest) <
      0) {
    log_err(LD_BUG, "Couldn't compute our own identity key digest.");
    vek_assert(0);
  }
  pt_update_bridge_lines();
}

// The caller borrows the key and must not free it. Asking without a loaded identity, or in a role
// that wants none, aborts; server_identity_key_is_set tests the same two conditions beforehand.
crypto_pk_t *get_server_identity_key(void) {
  vek_assert(server_identitykey);
  vek_assert(identity_wanted(get_options()));
  return server_identitykey;
}

bool server_identity_key_is_set(void) {
  return identity_wanted(get_options()) && server_identitykey != nullptr;
}

// False when no identity is loaded or DIGEST is null. Otherwise DIGEST must have DIGEST_LEN
// readable bytes, which are compared in constant time.
bool router_digest_is_me(const char *digest) {
  return server_identitykey && digest &&
         vek_memeq(server_identitykey_digest, digest, DIGEST_LEN);
}

// Points at the static buffer, so the contents change when the identity is replaced. Unlike
// get_server_identity_key it does not assert that a key is set.
const char *router_get_my_id_digest(void) { return server_identitykey_digest; }

bool router_is_me(const routerinfo_t *ri) {
  return router_digest_is_me(ri->cache_info.identity_digest);
}

// Takes ownership of KEY and frees the old one first, so the installed key must not be passed in
// again.
void set_client_identity_key(crypto_pk_t *key) {
  crypto_pk_free(client_identitykey);
  client_identitykey = key;
}

crypto_pk_t *get_tlsclient_identity_key(void) {
  vek_assert(client_identitykey);
  return client_identitykey;
}

bool client_identity_key_is_set(void) { return client_identitykey != nullptr; }

int router_initialize_tls_context(void) {
  const or_options_t *options = get_options();
  unsigned lifetime = unsigned(options->SSLKeyLifetime);
  // Zero asks for a random lifetime, cut to whole days: 1000000 seconds becomes 950400, which is
  // 11 days. About half the time one second is then taken off, giving 950399.
  if (lifetime == 0) {
    lifetime = unsigned(crypto_rand_int_range(kMinTlsLifetime,
                                              kMaxTlsLifetime));
    lifetime -= lifetime % kSecondsPerDay;
    if (crypto_rand_int(2))
      --lifetime;
  }
  const unsigned flags =
      public_server_mode(options) ? VEK_TLS_CTX_IS_PUBLIC_SERVER : 0;
  // The server identity is passed only in server mode; elsewhere null is given, which also avoids
  // the assertion in get_server_identity_key.
  return vek_tls_context_init(
      flags, get_tlsclient_identity_key(),
      server_mode(options) ? get_server_identity_key() : nullptr, lifetime);
}

// Both limits must allow 51200 bytes per second, but a RelayBandwidthRate of 0 is unset and does
// not count. A BandwidthRate of 100000 with a relay rate of 40000 gives false.
bool router_has_bandwidth_to_be_dirserver(const or_options_t *options) {
  constexpr uint64_t kMinDirServerRate = 51200;
  return options->BandwidthRate >= kMinDirServerRate &&
         (!options->RelayBandwidthRate ||
          options->RelayBandwidthRate >= kMinDirServerRate);
}

// Freeing both identities is sound because the client's is a duplicate or a new key, never the
// same object as the server's.
void router_free_all(void) {
  crypto_pk_free(server_identitykey);
  crypto_pk_free(client_identitykey);
  memwipe(server_identitykey_digest, 0, sizeof(server_identitykey_digest));
  router_free_onion_keys();
  router_descriptor_free_all();
  router_authority_keys_free_all();
}
