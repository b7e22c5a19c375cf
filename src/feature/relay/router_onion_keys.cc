// The onion keys: current and previous TAP and ntor keys, their files in
// the key directory, rotation and expiry. Every change of the keys or of
// onion_key_set_at happens under onion_key_lock, so a worker snapshot
// never mixes a rotated key with an old one.
#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/datadir_lock.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/router.h"
#include "feature/relay/router_keys_internal.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr char kOnionKeyFile[] = "secret_onion_key";
constexpr char kNtorKeyFile[] = "secret_onion_key_ntor";
constexpr char kOldSuffix[] = ".old";
constexpr char kNtorTag[] = "onion";
// A LastRotatedOnionKey at or below this is no time at all.
constexpr time_t kMinRotationTime = 100;
// With AvoidDiskWrites a state change may wait this long.
constexpr time_t kLazyStateDelay = 3600;
constexpr int kOnionKeyDaySeconds = 86400;

// Guards the keys and the time below. Worker threads should not read these directly but take
// copies through dup_onion_keys or construct_ntor_key_map.
vek_mutex_t *onion_key_lock = nullptr;
crypto_pk_t *onionkey = nullptr;
crypto_pk_t *lastonionkey = nullptr;
curve25519_keypair_t curve25519_onion_key;
curve25519_keypair_t last_curve25519_onion_key;
time_t onion_key_set_at = 0;

// Makes the lock on first use. The creation is not itself locked, so the first call has to come
// before other threads use the keys; loading them at start-up does this.
vek_mutex_t *key_lock(void) {
  if (!onion_key_lock)
    onion_key_lock = vek_mutex_new();
  return onion_key_lock;
}

// New strings: the key directory's FILE, and FILE with ".old".
char *keyfile(const char *file) { return get_keydir_fname(file); }
char *old_keyfile(const char *file) {
  return get_keydir_fname_suffix(file, kOldSuffix);
}

// The ntor pairs are plain values with no pointer to be null, so the check on the public key tells
// whether a pair is held. Expiry and exit wipe a pair to make it count as absent.
bool keypair_is_set(const curve25519_keypair_t *kp) {
  return curve25519_public_key_is_ok(&kp->pubkey) != 0;
}

// The state must be saved at once, or within an hour with AvoidDiskWrites.
void mark_state_dirty(const or_options_t *options, time_t now) {
  or_state_mark_dirty(get_or_state(),
                      options->AvoidDiskWrites ? now + kLazyStateDelay : 0);
}

// Installs KEY (taken over) as the current TAP key unless it equals it.
void install_onion_key(crypto_pk_t *key) {
  // Loading the same key again must not mark the descriptor dirty, as nothing in it would change.
  // KEY was taken over, so the duplicate is freed here.
  if (onionkey && crypto_pk_eq_keys(onionkey, key)) {
    crypto_pk_free(key);
    return;
  }
  {
    // The old key is freed under the lock because dup_onion_keys may be copying from it in another
    // thread.
    vek_mutex_guard held(key_lock());
    crypto_pk_free(onionkey);
    onionkey = key;
  }
  mark_my_descriptor_dirty("set onion key");
}

// Restores when the current keys were made, or starts the clock now.
void restore_onion_key_time(const or_options_t *options, time_t now) {
  or_state_t *state = get_or_state();
  const time_t last = state->LastRotatedOnionKey;
  vek_mutex_guard held(key_lock());
  // A stored time of 100 or less, equal to now or in the future is not believed, and the clock
  // starts again at now. The new time also goes to the state, so that the next start finds it and
  // the keys' age carries over.
  if (last > kMinRotationTime && last < now) {
    onion_key_set_at = last;
    return;
  }
  onion_key_set_at = state->LastRotatedOnionKey = now;
  mark_state_dirty(options, now);
}

// Loads the previous TAP key from its file when none is held.
void load_previous_onion_key(void) {
  // A key already held is kept and its file is not read again. A missing or unreadable file just
  // leaves no previous key; it does not fail the start.
  if (lastonionkey)
    return;
  char *fname = old_keyfile(kOnionKeyFile);
  if (file_status(fname) == FILE_STATUS_FILE) {
    crypto_pk_t *key = load_relay_rsa_key(fname, false);
    if (key) {
      vek_mutex_guard held(key_lock());
      lastonionkey = key;
    }
  }
  vek_free(fname);
}

// Loads (or creates) the current ntor pair, then the previous one when
// none is held. 0 or -1.
int load_ntor_keys(void) {
  char *fname = keyfile(kNtorKeyFile);
  // Works on copies, so a failed load leaves the live pairs untouched and file access happens
  // outside the lock. Both pairs are then installed in one locked step.
  curve25519_keypair_t kp = curve25519_onion_key;
  int r = init_curve25519_keypair_from_file(&kp, fname, 1);
  vek_free(fname);
  if (r < 0) {
    memwipe(&kp, 0, sizeof(kp));
    return -1;
  }
  curve25519_keypair_t last = last_curve25519_onion_key;
  char *old = old_keyfile(kNtorKeyFile);
  // The result is ignored on purpose: the relay can run without a previous pair, and with create
  // at 0 no new one is made in its place.
  if (!keypair_is_set(&last) && file_status(old) == FILE_STATUS_FILE)
    init_curve25519_keypair_from_file(&last, old, 0);
  vek_free(old);
  {
    vek_mutex_guard held(key_lock());
    curve25519_onion_key = kp;
    last_curve25519_onion_key = last;
  }
  // The stack copies hold secret keys, so they are wiped before the function returns.
  memwipe(&kp, 0, sizeof(kp));
  memwipe(&last, 0, sizeof(last));
  return 0;
}

// Renames FILE over FILE.old when FILE is a regular file. 0 or -1.
int move_to_old(const char *file) {
  char *fname = keyfile(file);
  char *old = old_keyfile(file);
  // A missing file counts as success, so a rotation can go on when there is no current file to
  // keep.
  int r = 0;
  if (file_status(fname) == FILE_STATUS_FILE)
    r = vek_rename(fname, old);
  vek_free(fname);
  vek_free(old);
  return r;
}

// Makes a new TAP key and writes it over the current file. Null (logged)
// on failure.
crypto_pk_t *make_rotated_onion_key(void) {
  crypto_pk_t *key = crypto_pk_new();
  if (!key) {
    log_err(LD_GENERAL, "Error constructing rotated onion key");
    return nullptr;
  }
  if (crypto_pk_generate_key(key) < 0) {
    log_err(LD_GENERAL, "Error generating onion key");
    crypto_pk_free(key);
    return nullptr;
  }
  char *fname = keyfile(kOnionKeyFile);
  if (crypto_pk_write_private_key_to_filename(key, fname) < 0) {
    log_err(LD_FS, "Couldn't write generated onion key to \"%s\".", fname);
    crypto_pk_free(key);  // clears KEY: the caller sees the failure
  }
  vek_free(fname);
  return key;
}

// Makes a new ntor pair into *KP and writes it over the current file,
// keeping the old file as ".old". 0 or -1 (logged).
int make_rotated_ntor_key(curve25519_keypair_t *kp) {
  // The pair is generated before the rename, so a failed generation leaves the files as they were.
  // The rename must come before the write, which would otherwise replace the only stored copy of
  // the old pair.
  if (curve25519_keypair_generate(kp, 1) < 0 || move_to_old(kNtorKeyFile) < 0)
    return -1;
  char *fname = keyfile(kNtorKeyFile);
  // init_curve25519_keypair_from_file demands this same tag when it reads the file back.
  const int r = curve25519_keypair_write_to_file(kp, fname, kNtorTag);
  if (r < 0)
    log_err(LD_FS, "Couldn't write curve25519 onion key to \"%s\".", fname);
  vek_free(fname);
  return r;
}

// Removes the previous key file FILE, warning with WHAT when that fails.
void unlink_old_keyfile(const char *file, const char *what) {
  char *old = old_keyfile(file);
  if (file_status(old) == FILE_STATUS_FILE && unlink(old) != 0) {
    log_warn(LD_FS, "Couldn't unlink old %sonion key file %s: %s", what, old,
             strerror(errno));
  }
  vek_free(old);
}

// Passed to the map as its free function. Each copy contains the secret key, so it is wiped before
// its memory is given back.
void free_keypair_copy(void *p) {
  memwipe(p, 0, sizeof(curve25519_keypair_t));
  vek_free(p);
}

// The map gets a copy of the whole pair under its 32-byte public key. The copy is independent of
// the globals, so a later rotation does not disturb a worker using the map.
void add_keypair_copy(digest256map_t *map, const curve25519_keypair_t *kp) {
  auto *copy =
      static_cast<curve25519_keypair_t *>(vek_memdup(kp, sizeof(*kp)));
  digest256map_set(map, kp->pubkey.public_key, copy);
}

}  // namespace

int router_load_onion_keys(const or_options_t *options, time_t now) {
  char *fname = keyfile(kOnionKeyFile);
  log_info(LD_GENERAL, "Reading/making onion key \"%s\"...", fname);
  crypto_pk_t *key = load_relay_rsa_key(fname, true);
  vek_free(fname);
  if (!key)
    return -1;
  // Ownership of key passes on here; it may already have been freed as a duplicate, so it must not
  // be used after this call.
  install_onion_key(key);
  // Other commands leave the rotation time in the state file alone, and onion_key_set_at keeps its
  // value of 0.
  if (options->command == CMD_RUN)
    restore_onion_key_time(options, now);
  load_previous_onion_key();
  return load_ntor_keys();
}

void router_free_onion_keys(void) {
  // Every store of a key goes through key_lock, so without a lock there is nothing to free.
  if (!onion_key_lock)
    return;
  {
    vek_mutex_guard held(onion_key_lock);
    crypto_pk_free(onionkey);
    crypto_pk_free(lastonionkey);
    memwipe(&curve25519_onion_key, 0, sizeof(curve25519_onion_key));
    memwipe(&last_curve25519_onion_key, 0, sizeof(last_curve25519_onion_key));
    onion_key_set_at = 0;
  }
  // Comes after the block above so that the guard has let go of the mutex before it is freed.
  vek_mutex_free(onion_key_lock);
}

// The key must already be loaded. The pointer is borrowed: this module still owns the key and
// frees it when it is replaced or expires, so callers should not hold on to it.
crypto_pk_t *get_onion_key(void) {
  vek_assert(onionkey);
  return onionkey;
}

time_t get_onion_key_set_at(void) { return onion_key_set_at; }

// Never null, even before any pair is loaded. It points at the live pair, whose contents change in
// place on rotation.
const curve25519_keypair_t *get_current_curve25519_keypair(void) {
  return &curve25519_onion_key;
}

void dup_onion_keys(crypto_pk_t **key, crypto_pk_t **last) {
  vek_assert(key && last);
  // One lock spans both copies, so they come from the same side of a rotation. The caller owns
  // them; a key that is not held gives null.
  vek_mutex_guard held(key_lock());
  *key = onionkey ? crypto_pk_copy_full(onionkey) : nullptr;
  *last = lastonionkey ? crypto_pk_copy_full(lastonionkey) : nullptr;
}

digest256map_t *construct_ntor_key_map(void) {
  digest256map_t *map = digest256map_new();
  vek_mutex_guard held(key_lock());
  const curve25519_keypair_t *cur = &curve25519_onion_key;
  const curve25519_keypair_t *last = &last_curve25519_onion_key;
  if (keypair_is_set(cur))
    add_keypair_copy(map, cur);
  // Equal pairs would fall on the same map entry, so the previous one is added only when it
  // differs. With no pair set the map is returned empty, not null.
  if (keypair_is_set(last) &&
      !vek_memeq(cur->pubkey.public_key, last->pubkey.public_key,
                 CURVE25519_PUBKEY_LEN))
    add_keypair_copy(map, last);
  return map;
}

void ntor_key_map_free_(digest256map_t *map) {
  if (map)
    digest256map_free_(map, free_keypair_copy);
}

// Returns 1 on success and 0 on failure, unlike the 0 or -1 of the helpers.
int rotate_onion_key(void) {
  const or_options_t *options = get_options();
  const time_t now = time(nullptr);
  crypto_pk_t *prkey = nullptr;
  curve25519_keypair_t new_ntor;
  memset(&new_ntor, 0, sizeof(new_ntor));
  int ok = 0;
  // The steps run in this order and stop at the first failure. Both new keys are on disk before
  // any key in memory changes, so after a failure the relay goes on using its present keys.
  if (move_to_old(kOnionKeyFile) == 0 &&
      (prkey = make_rotated_onion_key()) != nullptr &&
      make_rotated_ntor_key(&new_ntor) == 0) {
    log_info(LD_GENERAL, "Rotating onion key");
    {
      vek_mutex_guard held(key_lock());
      // With A current and B previous, a new key C frees B, makes A previous and C current. The
      // ntor pairs shift the same way under the same lock, so no snapshot sees just one kind
      // rotated.
      crypto_pk_free(lastonionkey);
      lastonionkey = onionkey;
      onionkey = prkey;
      // The global owns the key now; clearing prkey keeps the free at the end from destroying it.
      // That free is for a TAP key left over when the ntor step failed.
      prkey = nullptr;
      last_curve25519_onion_key = curve25519_onion_key;
      curve25519_onion_key = new_ntor;
      onion_key_set_at = now;
      get_or_state()->LastRotatedOnionKey = now;
    }
    mark_my_descriptor_dirty("rotated onion key");
    mark_state_dirty(options, now);
    ok = 1;
  }
  if (!ok)
    log_warn(LD_GENERAL, "Couldn't rotate onion key.");
  crypto_pk_free(prkey);
  memwipe(&new_ntor, 0, sizeof(new_ntor));
  return ok;
}

void expire_old_onion_keys(void) {
  {
    vek_mutex_guard held(key_lock());
    crypto_pk_free(lastonionkey);
    memwipe(&last_curve25519_onion_key, 0, sizeof(last_curve25519_onion_key));
  }
  // The files must go as well, or the next start would load the expired keys again as the previous
  // ones.
  unlink_old_keyfile(kOnionKeyFile, "");
  unlink_old_keyfile(kNtorKeyFile, "ntor ");
}

// In seconds: the default of 28 days gives 2419200, and the upper bound of 90 gives 7776000, which
// fits an int.
int get_onion_key_lifetime(void) {
  return networkstatus_get_param(nullptr, "onion-key-rotation-days", 28, 1,
                                 90) *
         kOnionKeyDaySeconds;
}

int get_onion_key_grace_period(void) {
  // The lifetime is a whole number of days, so the division is exact. It caps the grace period, so
  // previous keys are not meant to outlive the next rotation.
  const int rotation_days = get_onion_key_lifetime() / kOnionKeyDaySeconds;
  return networkstatus_get_param(nullptr, "onion-key-grace-period-days", 7, 1,
                                 rotation_days) *
         kOnionKeyDaySeconds;
}

int init_curve25519_keypair_from_file(curve25519_keypair_t *keypair,
                                      const char *fname, int create) {
  switch (file_status(fname)) {
    case FILE_STATUS_MISSING:
    case FILE_STATUS_EMPTY:
      // Without create, a missing file is a success that leaves *keypair as it was. The caller has
      // to look at the pair itself to learn whether a key was loaded.
      if (!create) {
        log_info(LD_GENERAL, "No key found in \"%s\"", fname);
        return 0;
      }
      // The data directory's lock is needed before a new key is written, so that two processes do
      // not each generate one and overwrite the other's.
      if (!have_lockfile() && try_locking(get_options(), 0) < 0) {
        log_err(LD_GENERAL,
                "Another Vek process has locked \"%s\". Not writing any new "
                "keys.",
                fname);
        return -1;
      }
      log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.",
               fname);
      if (curve25519_keypair_generate(keypair, 1) < 0 ||
          curve25519_keypair_write_to_file(keypair, fname, kNtorTag) < 0) {
        log_err(LD_FS, "Couldn't write generated key to \"%s\".", fname);
        // A pair that could not be stored is wiped, so the caller cannot go on with a key that
        // would be lost at the next start.
        memwipe(keypair, 0, sizeof(*keypair));
        return -1;
      }
      return 0;
    case FILE_STATUS_FILE: {
      char *tag = nullptr;
      if (curve25519_keypair_read_from_file(keypair, &tag, fname) < 0) {
        log_err(LD_GENERAL, "Error loading private key.");
        vek_free(tag);
        return -1;
      }
      // The tag is checked after the key has been read, so a mismatch also has to wipe the pair
      // already filled in.
      const bool tag_ok = tag && strcmp(tag, kNtorTag) == 0;
      if (!tag_ok) {
        log_err(LD_GENERAL, "Unexpected tag %s on private key.",
                escaped(tag ? tag : ""));
        memwipe(keypair, 0, sizeof(*keypair));
      }
      vek_free(tag);
      return tag_ok ? 0 : -1;
    }
    case FILE_STATUS_DIR:
    case FILE_STATUS_ERROR:
      log_err(LD_FS, "Can't read key from \"%s\"", fname);
      return -1;
  }
  // Every case above returns, so only a status outside the listed ones gets here.
  vek_assert_unreached();
  return -1;
}

void router_set_rsa_onion_pkey(const crypto_pk_t *pk, char **out,
                               size_t *out_len) {
  constexpr size_t kMaxDer = 1024;
  char buf[kMaxDer];
  const int len = crypto_pk_asn1_encode(pk, buf, sizeof(buf));
  // On failure *out and *out_len are not written, so callers should set them beforehand. On
  // success *out is binary with no terminator and is of use only together with its length.
  if (BUG(len < 0))
    return;
  *out = static_cast<char *>(vek_memdup(buf, size_t(len)));
  *out_len = size_t(len);
}

crypto_pk_t *router_get_rsa_onion_pkey(const char *pkey, size_t pkey_len) {
  // A missing or empty encoding gives null without reaching the decoder.
  if (!pkey || pkey_len == 0)
    return nullptr;
  return crypto_pk_asn1_decode(pkey, pkey_len);
}
