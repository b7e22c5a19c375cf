// The relay's family-ID keys: the secret keys in FamilyKeyDirectory that
// the FamilyId lines ask for, the command that makes a new one, and the
// messages about migrating from MyFamily.
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routerkeys_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/sandbox/sandbox.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// create_family_id_key writes this tag into the key file and read_family_key demands it, so
// changing it would make existing family key files unreadable here.
constexpr char kFamilyTag[] = "fmly-id";
constexpr char kSecretSuffix[] = ".secret_family_key";
// The first consensus method under which clients use family keys.
constexpr int kFamilyKeysConsensusMethod = 35;

// Null until the first load or the first call of get_current_family_id_keys.
smartlist_t *family_id_keys = nullptr;          // ed25519_keypair_t
// Filled by the first successful listing under Sandbox and then reused until
// routerkeys_family_free_all.
smartlist_t *sandboxed_family_files = nullptr;  // strings, under Sandbox
// Each flag is set when its message is given and silences it from then on.
bool warned_family_without_myfamily = false;
bool warned_myfamily_without_family = false;

// The list owns its key pairs, so both go together. A null list is accepted, as on the first load.
void free_keypair_list(smartlist_t *&list) {
  if (!list)
    return;
  for (int i = 0; i < smartlist_len(list); ++i) {
    ed25519_keypair_t *kp =
        static_cast<ed25519_keypair_t *>(smartlist_get(list, i));
    ed25519_keypair_free(kp);
  }
  smartlist_free(list);
}

smartlist_t *copy_strings(const smartlist_t *list) {
  // The strings are duplicated too, so the caller can free its copy with smartlist_free_all
  // without harming the cached list.
  smartlist_t *out = smartlist_new();
  for (int i = 0; i < smartlist_len(list); ++i)
    smartlist_add_strdup(out,
                         static_cast<const char *>(smartlist_get(list, i)));
  return out;
}

// The FamilyId lines: the keys they name, and whether one is "*".
struct family_ids_t {
  // The named keys stay here even when "*" is also given, because load_family_id_keys still
  // requires a file for each of them.
  std::vector<ed25519_public_key_t> keys;
  bool any = false;
};

family_ids_t configured_family_ids(const or_options_t *options) {
  family_ids_t ids;
  // A value that is neither "*" nor a decodable key adds nothing to the result.
  for (const config_line_t *l = options->FamilyId; l; l = l->next) {
    ed25519_public_key_t pk;
    if (!strcmp(l->value, "*"))
      ids.any = true;
    else if (ed25519_public_from_base64(&pk, l->value) == 0)
      ids.keys.push_back(pk);
  }
  return ids;
}

bool has_key(const std::vector<ed25519_public_key_t> &keys,
             const ed25519_public_key_t *pk) {
  for (const ed25519_public_key_t &k : keys) {
    if (ed25519_pubkey_eq(&k, pk))
      return true;
  }
  return false;
}

bool list_has_key(const smartlist_t *list, const ed25519_public_key_t *pk) {
  for (int i = 0; i < smartlist_len(list); ++i) {
    const ed25519_keypair_t *kp =
        static_cast<const ed25519_keypair_t *>(smartlist_get(list, i));
    if (ed25519_pubkey_eq(&kp->pubkey, pk))
      return true;
  }
  return false;
}

// Reads the family key in FNAME: a new key pair, or null (logged).
ed25519_keypair_t *read_family_key(const char *fname) {
  ed25519_keypair_t *kp = static_cast<ed25519_keypair_t *>(
      vek_malloc_zero(sizeof(ed25519_keypair_t)));
  char *tag = nullptr;
  const char *why = nullptr;
  // The order matters: the tag is compared only after the file was read, and the public key is
  // derived only from a secret with the right tag. The first failure picks the message.
  if (ed25519_seckey_read_from_file(&kp->seckey, &tag, fname) < 0)
    why = "%s was not an ed25519 secret key.";
  else if (strcmp(tag, kFamilyTag) != 0)
    why = "%s was not a family ID key.";
  else if (ed25519_public_key_generate(&kp->pubkey, &kp->seckey) < 0)
    why = "Unable to generate public key for %s";
  vek_free(tag);
  if (why) {
    log_warn(LD_OR, why, fname);
    ed25519_keypair_free(kp);
  }
  return kp;
}

// The keys of FILES that IDS asks for, or null when a file is not a family
// key (logged).
smartlist_t *read_family_keys(const smartlist_t *files,
                              const family_ids_t &ids) {
  smartlist_t *keys = smartlist_new();
  for (int i = 0; i < smartlist_len(files); ++i) {
    const char *fname = static_cast<const char *>(smartlist_get(files, i));
    ed25519_keypair_t *kp = read_family_key(fname);
    if (!kp) {
      // One unreadable file discards the whole set, including keys already read, so that the
      // caller can keep its previous list intact.
      free_keypair_list(keys);
      return nullptr;
    }
    // A valid family key that no FamilyId line asks for is only warned about and dropped; the load
    // goes on.
    if (ids.any || has_key(ids.keys, &kp->pubkey)) {
      smartlist_add(keys, kp);
    } else {
      log_warn(LD_OR,
               "Found secret family key in %s with unexpected "
               "FamilyID %s",
               fname, ed25519_fmt(&kp->pubkey));
      ed25519_keypair_free(kp);
    }
  }
  return keys;
}

}  // namespace

const smartlist_t *get_current_family_id_keys(void) {
  // Created on demand so that callers can walk the list without a null test.
  if (!family_id_keys)
    family_id_keys = smartlist_new();
  return family_id_keys;
}

smartlist_t *list_family_key_files(const or_options_t *options,
                                   const char *keydir) {
  if (options->Sandbox && sandboxed_family_files)
    return copy_strings(sandboxed_family_files);
  smartlist_t *names = vek_listdir(keydir);
  if (!names) {
    log_warn(LD_OR, "Unable to list contents of directory %s", keydir);
    return nullptr;
  }
  // Directory order is not fixed, so sorting gives the files, and the keys loaded from them, a
  // steady order.
  smartlist_sort_strings(names);
  smartlist_t *files = smartlist_new();
  for (int i = 0; i < smartlist_len(names); ++i) {
    const char *name = static_cast<const char *>(smartlist_get(names, i));
    // Zero means the name ends in the suffix. In directory "/keys" the name "a.secret_family_key"
    // becomes "/keys/a.secret_family_key".
    if (!strcmpend(name, kSecretSuffix)) {
      char *path = nullptr;
      vek_asprintf(&path, "%s%s%s", keydir, "/", name);
      smartlist_add(files, path);
    }
  }
  smartlist_free_all(names);
  // Only a successful listing is cached. An empty one counts as well, so files added later are not
  // noticed under Sandbox.
  if (options->Sandbox)
    sandboxed_family_files = copy_strings(files);
  return files;
}

int create_family_id_key(const char *fname, ed25519_public_key_t *pk_out) {
  if (is_file(file_status(fname))) {
    log_warn(LD_OR,
             "Family key file '%s' already exists. Refusing to "
             "overwrite existing family key.",
             fname);
    return -1;
  }
  ed25519_keypair_t kp;
  // Failure is the default; success is set only after the secret key has reached the file, and the
  // caller's public key is untouched until then.
  int r = -1;
  if (ed25519_keypair_generate(&kp, 1) < 0) {
    log_warn(LD_OR, "Can't generate ed25519 key!");
  } else if (ed25519_seckey_write_to_file(&kp.seckey, fname, kFamilyTag) < 0) {
    log_warn(LD_OR, "Can't write key to file.");
  } else {
    *pk_out = kp.pubkey;
    r = 0;
  }
  // The stack copy holds the secret key, so it is wiped on failure as well as success.
  memwipe(&kp, 0, sizeof(kp));
  return r;
}

int load_family_id_keys(const or_options_t *options,
                        const networkstatus_t *consensus) {
  if (!options->FamilyId) {
    // Without FamilyId lines, keys from an earlier configuration must not stay in use.
    free_keypair_list(family_id_keys);
    warn_about_family_id_config(options, consensus);
    return 0;
  }
  if (BUG(!options->FamilyKeyDirectory_))
    return -1;
  const family_ids_t ids = configured_family_ids(options);
  smartlist_t *files =
      list_family_key_files(options, options->FamilyKeyDirectory_);
  // A directory that cannot be listed is treated as empty. With only "*" configured the load then
  // succeeds with zero keys; a named key is reported missing below.
  if (!files)
    files = smartlist_new();
  smartlist_t *keys = read_family_keys(files, ids);
  smartlist_free_all(files);
  if (!keys)
    return -1;
  // The old list is freed only now that every file has been read. This ends pointers handed out by
  // get_current_family_id_keys.
  free_keypair_list(family_id_keys);
  family_id_keys = keys;

  // Every missing key is logged before returning. The new list is already installed at this point,
  // so the -1 below leaves the keys that were found in use.
  bool missing = false;
  for (const ed25519_public_key_t &id : ids.keys) {
    if (!list_has_key(keys, &id)) {
      log_err(LD_OR, "No key was found for listed FamilyID %s",
              ed25519_fmt(&id));
      missing = true;
    }
  }
  if (missing)
    return -1;
  log_info(LD_OR, "Found %d family ID keys", smartlist_len(keys));
  warn_about_family_id_config(options, consensus);
  return 0;
}

void warn_about_family_id_config(const or_options_t *options,
                                 const networkstatus_t *consensus) {
  // Without a consensus neither message is given and its flag stays unset, so a later call can
  // still give it.
  if (options->FamilyId && !options->MyFamily && consensus &&
      should_publish_family_list(consensus) &&
      !warned_family_without_myfamily) {
    warned_family_without_myfamily = true;
    log_warn(LD_CONFIG,
             "FamilyId was configured, but MyFamily was not. FamilyId is "
             "good, but the Vek network still requires MyFamily while "
             "clients are migrating to use family keys instead.");
  }
  if (options->MyFamily && !options->FamilyId && consensus &&
      networkstatus_get_consensus_method(consensus) >=
          kFamilyKeysConsensusMethod &&
      !warned_myfamily_without_family) {
    warned_myfamily_without_family = true;
    log_notice(LD_CONFIG,
               "MyFamily was configured, but FamilyId was not. It's a good "
               "time to start migrating your relays to use family keys. See "
               "the FamilyId and FamilyKeyDirectory entries of the vek "
               "manual.");
  }
}

void routerkeys_register_with_sandbox(const or_options_t *options,
                                      sandbox_cfg_t **cfg) {
  if (!options->FamilyId || !options->FamilyKeyDirectory_)
    return;
  // Under Sandbox this listing also fills the cache, so later loads ask for the same paths that
  // are permitted here.
  smartlist_t *files =
      list_family_key_files(options, options->FamilyKeyDirectory_);
  if (!files)
    return;
  for (int i = 0; i < smartlist_len(files); ++i)
    sandbox_cfg_allow_open_filename(
        cfg, static_cast<const char *>(smartlist_get(files, i)));
  smartlist_free_all(files);
}

void routerkeys_family_free_all(void) {
  free_keypair_list(family_id_keys);
  smartlist_free_all(sandboxed_family_files);
  // With the flags reset, a later start in the same process can give the messages again.
  warned_family_without_myfamily = false;
  warned_myfamily_without_family = false;
}
