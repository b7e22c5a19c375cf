// Loading and renewing the relay's Ed25519 keys: which keys must be
// loaded or made at a given time, and the RSA cross-certificate.
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "feature/keymgt/ed_keyfile.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys_internal.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"

namespace {

// Together with the lifetime below, a cross-certificate is replaced about 150 days after it was
// made.
constexpr time_t kCrosscertRenewBefore = 30 * 86400;  // renew at 30 days
constexpr time_t kCrosscertLifetime = 180 * 86400;
constexpr uint8_t kMasterKeyCertType = 0;

// Secret halves are compared as well, so a held pair with the same public key but another secret
// counts as different.
bool same_keypair(const ed25519_keypair_t *a, const ed25519_keypair_t *b) {
  return ed25519_pubkey_eq(&a->pubkey, &b->pubkey) &&
         vek_memeq(a->seckey.seckey, b->seckey.seckey,
                   sizeof(a->seckey.seckey));
}

// One call of load_ed_keys.
class ed_keys_loader {
 public:
  ed_keys_loader(const or_options_t *options, time_t now, const ed_keys_t *held,
                 ed_keys_t *made)
      : options_(options),
        now_(now),
        held_(held),
        made_(made),
        keygen_(options->command == CMD_KEYGEN),
        signing_base_(keydir_fname(options, "ed25519_signing")) {}

  // Runs the steps in order. It returns -1 at the first failure and leaves whatever was made so
  // far in made_ for the caller to free.
  int run();

 private:
  void load_signing_key();
  void decide();
  void log_decision() const;
  bool load_master_key();
  bool infer_master_key();
  bool check_master_key();
  bool check_loaded_signing_cert() const;
  bool renew_signing_key();
  bool renew_crosscert();
  bool renew_auth_key();

  // Looks at this call's key first and falls back on the held one, so later steps see a freshly
  // made key without being told.
  const ed25519_keypair_t *signing_key() const {
    return made_->master_signing_key ? made_->master_signing_key
                                     : held_->master_signing_key;
  }
  // The choice depends on the key and not on the certificate. Key and certificate therefore come
  // from the same set, even when the new key has no certificate.
  const vek_cert_t *signing_cert() const {
    return made_->master_signing_key ? made_->signing_key_cert
                                     : held_->signing_key_cert;
  }

  const or_options_t *options_;
  const time_t now_;
  const ed_keys_t *held_;
  ed_keys_t *made_;
  const bool keygen_;
  const string_ptr signing_base_;
  bool signing_changed_ = false;
  // need_new_ means the load cannot succeed without a new signing key; want_new_ also covers one
  // that expires soon, where failing to renew is tolerated. need_new_ implies want_new_.
  bool offline_ = false, need_new_ = false, want_new_ = false;
  bool may_create_master_ = false, master_can_sign_ = false;
};

int ed_keys_loader::run() {
  // Catches a clock set to less than two years after the epoch, 63072000 seconds, since every
  // expiry decision below depends on it. The load goes on regardless.
  vek_assert_nonfatal(now_ >= 2 * 365 * 86400);
  load_signing_key();
  decide();
  log_decision();
  // Each step relies on the ones before it: the master key is checked before it judges the loaded
  // certificate, and that certificate is judged before renewal may free it.
  if (!load_master_key() || !check_master_key() ||
      !check_loaded_signing_cert() || !renew_signing_key())
    return -1;
  // Only the signing step needs the master secret. It is wiped before the remaining steps, which
  // use just the public half, and before the key can be installed.
  memwipe(&made_->master_identity_key->seckey, 0,
          sizeof(made_->master_identity_key->seckey));
  // A keygen run ends with the signing key and makes neither a cross-certificate nor an
  // authentication key.
  if (!keygen_ && (!renew_crosscert() || !renew_auth_key()))
    return -1;
  return signing_changed_ ? 1 : 0;
}

// Step 1: a tentative load of the signing key and its certificate.
void ed_keys_loader::load_signing_key() {
  // No create flag and no signer are given, so this only reads what is on disk. Problems are
  // logged at info level because a missing key is an ordinary case that decide() handles.
  made_->master_signing_key = ed_key_init_from_file(
      signing_base_.get(), KEYFILE_WANT_CERT | KEYFILE_CERT_WITH_SIGNER,
      LOG_INFO, nullptr, 0, 0, CERT_TYPE_ID_SIGNING, &made_->signing_key_cert,
      options_);
  const ed25519_keypair_t *old = held_->master_signing_key;
  // Reading back the pair already held is not a change. Without this comparison every periodic
  // load would report a new signing key and force a new authentication key.
  if (made_->master_signing_key)
    signing_changed_ = !old || !same_keypair(old, made_->master_signing_key);
}

// Step 2: what the signing certificate in use asks for.
void ed_keys_loader::decide() {
  const vek_cert_t *cert = signing_cert();
  // A keygen run may use the master key even when OfflineMasterKey is set.
  offline_ = options_->OfflineMasterKey && !keygen_;
  // A missing certificate is caught before its expiry is read. Keygen always asks for a new key
  // unless it only changes the passphrase.
  need_new_ = !signing_key() || !cert || cert->valid_until < now_ ||
              (keygen_ && !options_->keygen_newpass);
  // With now 1000 and a slop of 100, an expiry of 900 sets both flags, 1050 sets only want_new_,
  // and 1200 sets neither. When need_new_ is true the certificate may be null, and the short
  // circuit keeps it from being read.
  want_new_ =
      need_new_ || cert->valid_until < now_ + options_->TestingSigningKeySlop;
  // A new master key is allowed only if there is no signing key at all. An existing signing key
  // belongs to some master, and a fresh one would not match its certificate.
  may_create_master_ = !offline_ && !signing_key();
}

void ed_keys_loader::log_decision() const {
  if (need_new_) {
    // The tests run from the most basic reason to the least, so a missing key is reported as such
    // even during keygen.
    const char *why = !signing_key() ? "I don't have one"
                      : keygen_ && !options_->keygen_newpass
                          ? "you asked me to make one with --keygen"
                          : "the one I have is expired";
    log_notice(LD_OR,
               "It looks like I need to generate and sign a new medium-term "
               "signing key, because %s. To do that, I need to load%s the "
               "permanent master identity key. If the master identity key "
               "was not moved or encrypted with a passphrase, this will be "
               "done automatically and no further action is required. "
               "Otherwise, provide the necessary data using 'vek --keygen' "
               "to do it manually.",
               why, may_create_master_ ? " (or create)" : "");
  } else if (want_new_ && !offline_) {
    log_notice(LD_OR,
               "It looks like I should try to generate and sign a new "
               "medium-term signing key, because the one I have is going to "
               "expire soon. To do that, I'm going to have to try to load the "
               "permanent master identity key. If the master identity key "
               "was not moved or encrypted with a passphrase, this will be "
               "done automatically and no further action is required. "
               "Otherwise, provide the necessary data using 'vek --keygen' "
               "to do it manually.");
  } else if (want_new_) {
    log_notice(LD_OR,
               "It looks like I should try to generate and sign a new "
               "medium-term signing key, because the one I have is going to "
               "expire soon. But OfflineMasterKey is set, so I won't try to "
               "load a permanent master identity key. You will need to use "
               "'vek --keygen' to make a new signing key and certificate.");
  }
}

// Steps 3 and 4: the master identity key, or its public half inferred
// from the signing certificate.
bool ed_keys_loader::load_master_key() {
  // The directory must exist before the key files are created or the public key is saved in it.
  if (create_keys_directory(options_) < 0)
    return false;
  uint32_t flags = KEYFILE_SPLIT | KEYFILE_STRONG_RANDOM | KEYFILE_STRICT_READ;
  if (may_create_master_)
    flags |= KEYFILE_CREATE;
  // While the signing key is still valid, a missing master secret is no reason to fail.
  if (!need_new_)
    flags |= KEYFILE_SECRET_MAY_BE_ABSENT;
  // The secret is left unread when nothing has to be signed or the master is offline.
  // check_master_key then finds an empty secret half.
  if (!want_new_ || offline_)
    flags |= KEYFILE_SKIP_SECRET;
  if (offline_)
    flags |= KEYFILE_SECRET_OFFLINE;
  if (keygen_)
    flags |= KEYFILE_ENCRYPTED;
  string_ptr path;
  // A configured master key file replaces the default name in the key directory.
  if (options_->master_key_file) {
    flags |= KEYFILE_GIVEN_PATH;
    path.reset(vek_strdup(options_->master_key_file));
  } else {
    path = keydir_fname(options_, "ed25519_master_id");
  }
  made_->master_identity_key =
      ed_key_init_from_file(path.get(), flags, LOG_WARN, nullptr, 0, 0,
                            kMasterKeyCertType, nullptr, options_);
  if (made_->master_identity_key)
    return true;
  // A needed signing key cannot be made without the master. Past this test the signing certificate
  // is known to exist, which infer_master_key relies on when it dereferences it.
  if (need_new_) {
    log_warn(LD_OR, offline_ ? "Can't load master identity key; "
                               "OfflineMasterKey is set."
                             : "Missing identity key");
    return false;
  }
  return infer_master_key();
}

bool ed_keys_loader::infer_master_key() {
  const vek_cert_t *cert = signing_cert();
  if (!cert->signing_key_included) {
    log_warn(LD_OR, "Loaded a signing cert with no key included!");
    return false;
  }
  log_warn(LD_OR,
           "Master public key was absent; inferring from public key "
           "in signing certificate and saving to disk.");
  // Zeroed memory leaves the secret half empty, so check_master_key will find that this pair
  // cannot sign. Only the public half is filled in.
  made_->master_identity_key = static_cast<ed25519_keypair_t *>(
      vek_malloc_zero(sizeof(ed25519_keypair_t)));
  made_->master_identity_key->pubkey = cert->signing_key;
  const string_ptr fname =
      keydir_fname(options_, "ed25519_master_id_public_key");
  // Saved so that later loads find the public key on disk. A failed write fails the whole load.
  if (ed25519_pubkey_write_to_file(&cert->signing_key, fname.get(), "type0") <
      0) {
    log_warn(LD_OR,
             "Error while attempting to write master public key to "
             "disk");
    return false;
  }
  return true;
}

// Step 5.
bool ed_keys_loader::check_master_key() {
  const ed25519_keypair_t *master = made_->master_identity_key;
  // A secret half of all zeros means that only the public key was loaded or inferred.
  master_can_sign_ =
      !safe_mem_is_zero(master->seckey.seckey, sizeof(master->seckey.seckey));
  const ed25519_keypair_t *old = held_->master_identity_key;
  // The identity of a running relay must not change. ed_keys_install depends on this check, since
  // it keeps the held master key and discards the loaded one.
  if (old && !ed25519_pubkey_eq(&old->pubkey, &master->pubkey)) {
    log_warn(LD_OR,
             "Identity key on disk does not match key we loaded "
             "earlier!");
    return false;
  }
  // Merely wanting a new key passes here; renew_signing_key then warns and keeps the present one.
  if (need_new_ && !master_can_sign_) {
    log_warn(LD_OR, "Can't load master key make a new signing key.");
    return false;
  }
  return true;
}

// Step 6: the signing certificate loaded from disk belongs to the master
// key.
bool ed_keys_loader::check_loaded_signing_cert() const {
  // Null when the tentative load found no certificate, so there is nothing on disk to verify.
  vek_cert_t *cert = made_->signing_key_cert;
  if (!cert)
    return true;
  if (!cert->signing_key_included) {
    log_warn(LD_OR, "Loaded a signing cert with no key included!");
    return false;
  }
  const ed25519_public_key_t *master = &made_->master_identity_key->pubkey;
  // Comparing the embedded key first separates a certificate from another master, reported here,
  // from one whose signature is bad, reported below.
  if (!ed25519_pubkey_eq(&cert->signing_key, master)) {
    log_warn(LD_OR,
             "The signing cert we have was not signed with the master "
             "key we loaded!");
    return false;
  }
  // Time 0 is passed instead of now_; whether the certificate has expired is judged in decide().
  if (vek_cert_checksig(cert, master, 0) < 0) {
    log_warn(LD_OR, "The signing cert we loaded was not signed correctly: %s!",
             vek_cert_describe_signature_status(cert));
    return false;
  }
  return true;
}

// Step 7: a new signing key, when one is wanted and can be made.
bool ed_keys_loader::renew_signing_key() {
  if (!want_new_)
    return true;
  if (!master_can_sign_) {
    // The load runs repeatedly while the key nears its expiry, so the warning is limited to one an
    // hour. Returning true is right because check_master_key has already refused the case where a
    // new key is indispensable.
    static ratelim_t lim = ratelim_init(3600);
    log_fn_ratelim(&lim, LOG_WARN, LD_OR,
                   "Signing key will expire soon, but I can't load the "
                   "master key to sign a new one!");
    return true;
  }
  // The pair from the tentative load is released first, because the call below stores a new key
  // and certificate in the same two members.
  ed25519_keypair_free(made_->master_signing_key);
  vek_cert_free(made_->signing_key_cert);
  const ed25519_keypair_t *master = made_->master_identity_key;
  // Creates a new key over the existing files and has the master certify it from now_ for
  // SigningKeyLifetime. This must happen before run() wipes the master secret.
  made_->master_signing_key = ed_key_init_from_file(
      signing_base_.get(),
      KEYFILE_CREATE | KEYFILE_REPLACE | KEYFILE_STRONG_RANDOM |
          KEYFILE_WANT_CERT | KEYFILE_CERT_WITH_SIGNER,
      LOG_WARN, master, now_, options_->SigningKeyLifetime,
      CERT_TYPE_ID_SIGNING, &made_->signing_key_cert, options_);
  if (!made_->master_signing_key) {
    log_warn(LD_OR, "Missing signing key");
    return false;
  }
  const vek_cert_t *cert = made_->signing_key_cert;
  // Confirms both ends of the new chain: the certificate names the master as signer and certifies
  // exactly the new signing key.
  vek_assert(cert->signing_key_included);
  vek_assert(ed25519_pubkey_eq(&cert->signing_key, &master->pubkey));
  vek_assert(
      ed25519_pubkey_eq(&cert->signed_key, &made_->master_signing_key->pubkey));
  signing_changed_ = true;
  return true;
}

// Step 9: the RSA cross-certificate of a relay, renewed 30 days before it
// expires.
bool ed_keys_loader::renew_crosscert() {
  if (!server_mode(options_))
    return true;
  // A certificate with exactly 30 days left is kept, and one with 29 days left is replaced.
  if (held_->rsa_ed_crosscert &&
      held_->rsa_ed_crosscert_expiration >= now_ + kCrosscertRenewBefore)
    return true;
  const crypto_pk_t *rsa_id = get_server_identity_key();
  if (BUG(!rsa_id))
    return false;
  const time_t expires = now_ + kCrosscertLifetime;
  // The RSA key certifies only the public master key, so this works after the master secret has
  // been wiped.
  const ssize_t len =
      vek_make_rsa_ed25519_crosscert(&made_->master_identity_key->pubkey,
                                     rsa_id, expires, &made_->rsa_ed_crosscert);
  made_->rsa_ed_crosscert_len = size_t(len);
  made_->rsa_ed_crosscert_expiration = expires;
  return true;
}

// Step 9: a new authentication key when the signing key changed or the
// held one is missing or about to expire.
bool ed_keys_loader::renew_auth_key() {
  const vek_cert_t *cert = held_->auth_key_cert;
  // The authentication certificate is signed by the signing key, so a changed signing key forces a
  // new pair even if the held one has plenty of time left.
  if (!signing_changed_ && held_->auth_key && cert &&
      cert->valid_until >= now_ + options_->TestingAuthKeySlop)
    return true;
  // signing_key() returns the new signing key if this call made or loaded one, so the certificate
  // matches what will be installed. The pair is given no file name and is made anew after a
  // restart.
  made_->auth_key = ed_key_new(signing_key(), KEYFILE_WANT_CERT, now_,
                               options_->TestingAuthKeyLifetime,
                               CERT_TYPE_SIGNING_AUTH, &made_->auth_key_cert);
  if (!made_->auth_key) {
    log_warn(LD_OR, "Can't create auth key");
    return false;
  }
  return true;
}

// Moves ownership: the old value is freed, and the source is nulled so that clearing the made set
// does not free the moved one. A null source keeps the held value.
template <class T, class F>
void replace_if_made(T *&held, T *&made, F free_fn) {
  if (!made)
    return;
  free_fn(held);
  held = made;
  made = nullptr;
}

}  // namespace

string_ptr keydir_fname(const or_options_t *options, const char *name) {
  return string_ptr(options_get_dir_fname2_suffix(options, DIRROOT_KEYDIR, name,
                                                  nullptr, nullptr));
}

int load_ed_keys_into(const or_options_t *options, time_t now,
                      const ed_keys_t *held, ed_keys_t *made) {
  ed_keys_loader loader(options, now, held, made);
  return loader.run();
}

void ed_keys_install(ed_keys_t *held, ed_keys_t *made) {
  // When a master key is already held, the loaded one is known to be equal and is left for
  // ed_keys_clear to free.
  if (!held->master_identity_key) {
    held->master_identity_key = made->master_identity_key;
    made->master_identity_key = nullptr;
  }
  // Key and certificate move as one, so a held key never ends up with the certificate of another.
  if (made->master_signing_key) {
    replace_if_made(held->master_signing_key, made->master_signing_key,
                    ed25519_keypair_free_);
    vek_cert_free(held->signing_key_cert);
    held->signing_key_cert = made->signing_key_cert;
    made->signing_key_cert = nullptr;
  }
  if (made->auth_key) {
    replace_if_made(held->auth_key, made->auth_key, ed25519_keypair_free_);
    vek_cert_free(held->auth_key_cert);
    held->auth_key_cert = made->auth_key_cert;
    made->auth_key_cert = nullptr;
  }
  // The loader never makes a link certificate, so after a load this keeps the held one. A changed
  // signing key therefore needs generate_ed_link_cert with force set.
  replace_if_made(held->link_cert, made->link_cert, vek_cert_free_);
  // The length and expiry are taken over only along with new bytes; copying them from an empty set
  // would zero the values of the certificate still held.
  if (made->rsa_ed_crosscert) {
    replace_if_made(held->rsa_ed_crosscert, made->rsa_ed_crosscert,
                    [](uint8_t *p) { vek_free_(p); });
    held->rsa_ed_crosscert_len = made->rsa_ed_crosscert_len;
    held->rsa_ed_crosscert_expiration = made->rsa_ed_crosscert_expiration;
  }
  // Frees what was not moved, such as a duplicate master key, and leaves the set empty.
  ed_keys_clear(made);
}

void ed_keys_clear(ed_keys_t *keys) {
  ed25519_keypair_free(keys->master_identity_key);
  ed25519_keypair_free(keys->master_signing_key);
  vek_cert_free(keys->signing_key_cert);
  vek_cert_free(keys->link_cert);
  ed25519_keypair_free(keys->auth_key);
  vek_cert_free(keys->auth_key_cert);
  vek_free(keys->rsa_ed_crosscert);
  // Wiping the struct nulls its pointers and zeroes the length and expiry, so the set reads as
  // empty and can be cleared again or refilled.
  memwipe(keys, 0, sizeof(*keys));
}
