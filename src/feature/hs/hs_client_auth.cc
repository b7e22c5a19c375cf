// Client-authorization credentials: one map from service identity key to
// the X25519 key that opens the service's descriptors, rebuilt from the
// credential files of ClientOnionAuthDir at each configuration load, and
// changed by the controller (permanent credentials get a file of their
// own).
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_cache_internal.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_config.h"
#include "lib/container/map.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/util_string.h"

namespace {

// Compared with the end of each file name on load and removal, and appended to the address when a
// credential is stored, so a file written by registration is picked up by the next load.
constexpr char kAuthSuffix[] = ".auth_private";
// A 32-byte key is 256 bits. At 5 bits a character that is 51.2, so base32 needs 52 characters.
constexpr size_t kKeyBase32Len = 52;

// Owns its credentials. Null until the first successful load or the first registration, so users
// of the map must expect null.
digest256map_t *client_auths;

// Gives the typed free the void pointer signature that digest256map_free takes.
void creds_free_void(void *p) {
  client_service_authorization_free_(
      static_cast<hs_client_service_authorization_t *>(p));
}

// Frees the fields of a split credential file. Each string is wiped first because one of them is
// the private key in base32.
void free_strings(smartlist_t *list) {
  for (char *s : smartlist_items<char>(list)) {
    memwipe(s, 0, strlen(s));
    vek_free(s);
  }
  smartlist_free(list);
}

// The credential file FILENAME in KEY_DIR, or null (skipped).
hs_client_service_authorization_t *creds_from_file(const char *key_dir,
                                                   const char *filename) {
  log_info(LD_REND, "Loading a client authorization key file %s...", filename);
  // The second comparison refuses a file named just ".auth_private", which passes the suffix test
  // with nothing in front of it.
  if (strcmpend(filename, kAuthSuffix) != 0 ||
      strcmp(filename, kAuthSuffix) == 0) {
    log_notice(LD_REND, "Client authorization unrecognized filename %s. "
                        "File must end in .auth_private. Ignoring.",
               filename);
    return nullptr;
  }
  const std::string path = std::string(key_dir) + "/" + filename;
  char *content = read_file_to_str(path.c_str(), 0, nullptr);
  if (!content) {
    log_warn(LD_REND, "The file %s cannot be read.", filename);
    return nullptr;
  }
  hs_client_service_authorization_t *creds =
      hs_client_parse_auth_file_content(content);
  // The text contains the private key, and the credential has its own copies of key and address,
  // so the buffer is wiped and freed whether or not parsing worked.
  memwipe(content, 0, strlen(content));
  vek_free(content);
  return creds;
}

// Loading, registration and removal all go through here, so an address leads to the same map key
// in each of them.
bool key_from_address(const char *address, ed25519_public_key_t *key) {
  return hs_parse_address(address, key, nullptr, nullptr) == 0;
}

// Checks KEY_DIR for USER without creating it.
bool auth_dir_ok(const char *key_dir, const or_options_t *options) {
  return check_private_dir(key_dir, 0, options->User) == 0;
}

}  // namespace

void client_service_authorization_free_(
    hs_client_service_authorization_t *creds) {
  // Null is an ordinary argument: registration passes the entry it replaced, which is null for a
  // new service, and file removal passes null for files it skipped.
  if (!creds)
    return;
  if (creds->client_name) {
    memwipe(creds->client_name, 0, strlen(creds->client_name));
    vek_free(creds->client_name);
  }
  // Covers the secret key and the address. The name has to be wiped and freed before this, since
  // its pointer is cleared here too.
  memwipe(creds, 0, sizeof(*creds));
  vek_free(creds);
}

hs_client_service_authorization_t *hs_client_parse_auth_file_content(
    const char *content) {
  vek_assert(content);
  smartlist_t *fields = smartlist_new();
  smartlist_split_string(fields, content, ":", SPLIT_TRIM_SPACE, 0);
  hs_client_service_authorization_t *creds = nullptr;
  // The text must be exactly address:descriptor:x25519:key. Text of another shape gives null
  // without a warning of its own, while a bad key is logged.
  if (smartlist_len(fields) != 4 ||
      strcmp(static_cast<char *>(smartlist_get(fields, 1)), "descriptor") ||
      strcmp(static_cast<char *>(smartlist_get(fields, 2)), "x25519")) {
    free_strings(fields);
    return nullptr;
  }
  const char *key_b32 = static_cast<char *>(smartlist_get(fields, 3));
  uint8_t key[CURVE25519_SECKEY_LEN];
  // Each check guards the next, and creds stays null unless all pass. The length comes first so
  // that the decoder reads exactly 52 characters, which must yield 32 bytes.
  if (strlen(key_b32) != kKeyBase32Len) {
    log_warn(LD_REND, "Client authorization encoded base32 private key "
                      "length is invalid.");
  } else if (base32_decode(key, sizeof(key), key_b32, kKeyBase32Len) !=
             int(sizeof(key))) {
    log_warn(LD_REND, "Client authorization encoded base32 private key "
                      "can't be decoded.");
  } else if (safe_mem_is_zero(key, sizeof(key))) {
    log_warn(LD_REND, "Client authorization private key can't be "
                      "all-zeroes");
  } else {
    // Zeroed memory leaves client_name null and supplies the terminator for the address copied
    // below.
    creds = static_cast<hs_client_service_authorization_t *>(
        vek_malloc_zero(sizeof(hs_client_service_authorization_t)));
    memcpy(creds->enc_seckey.secret_key, key, sizeof(key));
    // At most the address's 56 characters, never past a shorter field: a
    // short address then fails to parse and the file is skipped.
    const char *address = static_cast<char *>(smartlist_get(fields, 0));
    // A longer field is cut: a 62-character address ending in ".onion" keeps its first 56
    // characters. Whether they form a valid address is left to the caller.
    memcpy(creds->onion_address, address,
           strnlen(address, HS_SERVICE_ADDR_LEN_BASE32));
    // A credential read from a file outlives the NEWNYM purge, and removing it makes the code look
    // for its file.
    creds->flags |= CLIENT_AUTH_FLAG_IS_PERMANENT;
  }
  // Reached from the failing branches too, where the buffer may hold a decoded or partly decoded
  // key.
  memwipe(key, 0, sizeof(key));
  free_strings(fields);
  return creds;
}

digest256map_t *get_hs_client_auths_map(void) { return client_auths; }

int hs_config_client_authorization(const or_options_t *options,
                                   int validate_only) {
  vek_assert(options);
  // Built apart from client_auths, so a failure halfway leaves the current credentials untouched.
  digest256map_t *fresh = digest256map_new();
  int ret = 0;
  const char *key_dir = options->ClientOnionAuthDir;
  // Without the option the load still succeeds, with an empty map that replaces the current one.
  if (key_dir) {
    smartlist_t *names = nullptr;
    if (!auth_dir_ok(key_dir, options)) {
      // The directory is listed only after it passed its check. In both failures names stays null,
      // which makes the loop and the cleanup below do nothing.
      ret = -1;
    } else if (!(names = vek_listdir(key_dir))) {
      log_warn(LD_REND, "Client authorization key directory %s can't be "
                        "listed.",
               key_dir);
      ret = -1;
    }
    for (int i = 0; names && i < smartlist_len(names) && ret == 0; ++i) {
      const char *name = static_cast<const char *>(smartlist_get(names, i));
      hs_client_service_authorization_t *creds =
          creds_from_file(key_dir, name);
      // An unreadable or malformed file costs only that credential; the load goes on and can still
      // return 0.
      if (!creds)
        continue;
      ed25519_public_key_t key;
      if (!key_from_address(creds->onion_address, &key)) {
        log_warn(LD_REND, "The onion address \"%s\" is invalid in file %s",
                 creds->onion_address, name);
        client_service_authorization_free(creds);
        continue;
      }
      // Two files under different names can hold the same service. Picking one would depend on the
      // listing order, so the whole load fails instead.
      if (digest256map_get(fresh, key.pubkey)) {
        // The options being checked: none may be installed yet.
        log_warn(LD_REND, "Duplicate authorization for the same hidden "
                          "service address %s.",
                 safe_str_client_opts(options, creds->onion_address));
        // Not in the map yet, so it is freed here; the earlier credential of this service goes
        // with the fresh map below.
        client_service_authorization_free(creds);
        ret = -1;
        break;
      }
      // From here on the map owns the credential.
      digest256map_set(fresh, key.pubkey, creds);
      log_info(LD_REND, "Loaded a client authorization key file %s.", name);
    }
    if (names) {
      for (char *n : smartlist_items<char>(names))
        vek_free(n);
      smartlist_free(names);
    }
  }
  // Validation runs the same loading code for its result and warnings, then drops what it loaded.
  if (validate_only || ret < 0) {
    digest256map_free(fresh, creds_free_void);
  } else {
    // Pointers taken from the old map are dead after this. Entries that had no file, such as
    // ephemeral ones from the controller, are not carried over.
    digest256map_free(client_auths, creds_free_void);
    client_auths = fresh;
  }
  return ret;
}

hs_client_register_auth_status_t hs_client_register_auth_credentials(
    hs_client_service_authorization_t *creds) {
  vek_assert(creds);
  // The controller may register a credential before any configuration load has made a map.
  if (!client_auths)
    client_auths = digest256map_new();
  ed25519_public_key_t key;
  if (!key_from_address(creds->onion_address, &key)) {
    client_service_authorization_free(creds);
    return REGISTER_FAIL_BAD_ADDRESS;
  }
  // The file is written before the map changes, so a storage failure leaves the service's previous
  // credential in force.
  if (creds->flags & CLIENT_AUTH_FLAG_IS_PERMANENT) {
    const or_options_t *options = get_options();
    const char *key_dir = options->ClientOnionAuthDir;
    if (!key_dir) {
      log_warn(LD_GENERAL, "Can't register permanent client auth credentials "
                           "for %s without ClientOnionAuthDir option. "
                           "Discarding.",
               safe_str_client_opts(nullptr, creds->onion_address));
      client_service_authorization_free(creds);
      return REGISTER_FAIL_PERMANENT_STORAGE;
    }
    bool stored = auth_dir_ok(key_dir, options);
    if (stored) {
      char key_b32[kKeyBase32Len + 1];
      base32_encode(key_b32, sizeof(key_b32), creds->enc_seckey.secret_key,
                    sizeof(creds->enc_seckey.secret_key));
      // The name is derived from the address, so registering the same address text again uses the
      // same path.
      const std::string path = std::string(key_dir) + "/" +
                               creds->onion_address + kAuthSuffix;
      // The same four fields hs_client_parse_auth_file_content expects. The client name and the
      // flags are not stored; loading sets the permanent flag again.
      std::string text = std::string(creds->onion_address) +
                         ":descriptor:x25519:" + key_b32;
      stored = write_str_to_file(path.c_str(), text.c_str(), 0) == 0;
      if (!stored)
        log_warn(LD_REND, "Failed to write client auth creds file for %s!",
                 safe_str_client_opts(nullptr, creds->onion_address));
      // Both buffers contain the private key in base32, and they are wiped whether or not the
      // write succeeded.
      memwipe(key_b32, 0, sizeof(key_b32));
      memwipe(text.data(), 0, text.size());
    }
    if (!stored) {
      client_service_authorization_free(creds);
      return REGISTER_FAIL_PERMANENT_STORAGE;
    }
  }
  auto *old = static_cast<hs_client_service_authorization_t *>(
      digest256map_set(client_auths, key.pubkey, creds));
  // Read before the free, which sets old to null.
  const bool replaced = old != nullptr;
  client_service_authorization_free(old);
  // Called once the new credential is in the map. Its success outranks replacement: a replaced
  // credential that opens a cached descriptor is reported as REGISTER_SUCCESS_AND_DECRYPTED, not
  // as already existing.
  if (hs_cache_client_new_auth_parse(&key))
    return REGISTER_SUCCESS_AND_DECRYPTED;
  return replaced ? REGISTER_SUCCESS_ALREADY_EXISTS : REGISTER_SUCCESS;
}

namespace {

// Deletes the credential file of ONION_ADDRESS in ClientOnionAuthDir.
void remove_creds_file(const char *onion_address) {
  const char *key_dir = get_options()->ClientOnionAuthDir;
  if (!key_dir) {
    log_warn(LD_REND, "Found permanent credential but no ClientOnionAuthDir "
                      "configured. There is no file to be removed.");
    return;
  }
  smartlist_t *names = vek_listdir(key_dir);
  if (!names) {
    log_warn(LD_REND, "Client authorization key directory %s can't be "
                      "listed.",
             key_dir);
    return;
  }
  bool done = false;
  for (char *name : smartlist_items<char>(names)) {
    // Each file is parsed because a credential file may have any name before the suffix, so the
    // address does not tell which one it is. After a match the remaining names are only freed.
    hs_client_service_authorization_t *creds =
        done ? nullptr : creds_from_file(key_dir, name);
    if (creds && strcmp(creds->onion_address, onion_address) == 0) {
      const std::string path = std::string(key_dir) + "/" + name;
      if (vek_unlink(path.c_str()) == 0)
        log_warn(LD_REND, "Successfully removed client auth file (%s).",
                 path.c_str());
      else
        log_warn(LD_REND, "Failed to remove client auth file (%s).",
                 path.c_str());
      // Set even when the unlink failed: one matching file is tried, and the failure is only
      // logged.
      done = true;
    }
    client_service_authorization_free(creds);
    vek_free(name);
  }
  smartlist_free(names);
}

}  // namespace

hs_client_removal_auth_status_t hs_client_remove_auth_credentials(
    const char *onion_address) {
  vek_assert(onion_address);
  // Without a map the address is not even checked, so a malformed one gives "not found" here
  // rather than REMOVAL_BAD_ADDRESS.
  if (!client_auths)
    return REMOVAL_SUCCESS_NOT_FOUND;
  ed25519_public_key_t key;
  if (!key_from_address(onion_address, &key))
    return REMOVAL_BAD_ADDRESS;
  // Once out of the map the credential belongs to this function, which still needs its flags and
  // address before freeing it.
  auto *creds = static_cast<hs_client_service_authorization_t *>(
      digest256map_remove(client_auths, key.pubkey));
  if (!creds)
    return REMOVAL_SUCCESS_NOT_FOUND;
  // The stored address is passed, not the caller's argument, because files are matched by exact
  // text and the two spellings may differ.
  if (creds->flags & CLIENT_AUTH_FLAG_IS_PERMANENT)
    remove_creds_file(creds->onion_address);
  hs_cache_remove_as_client(&key);
  client_service_authorization_free(creds);
  return REMOVAL_SUCCESS;
}

void hs_client_purge_ephemeral_auths(void) {
  // The callback frees an ephemeral credential itself and returns true to have its entry taken
  // out; false keeps a permanent one.
  hs_digest256map_take_if(client_auths, [](void *val) {
    auto *creds = static_cast<hs_client_service_authorization_t *>(val);
    if (creds->flags & CLIENT_AUTH_FLAG_IS_PERMANENT)
      return false;
    client_service_authorization_free(creds);
    return true;
  });
  log_info(LD_REND, "Client onion service ephemeral authorization cache has "
                    "been purged.");
}

void hs_client_free_auths(void) {
  // Each credential is wiped as the map releases it.
  digest256map_free(client_auths, creds_free_void);
}
