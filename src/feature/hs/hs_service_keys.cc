// What a configured service keeps on disk: its identity key files, the
// "hostname" file and the client-authorization files; and loading them
// for the staged services.
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_map.h"
#include "feature/keymgt/ed_keyfile.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/printf.h"

namespace {

// The base of the identity key files, not a full file name. hs_service_lists_fnames_for_sandbox
// spells out the names built on it, hs_ed25519_secret_key and hs_ed25519_public_key, along with
// the hostname file and the clients directory, so a change to these constants must be repeated
// there.
constexpr const char kKeyBaseName[] = "hs_ed25519";
constexpr const char kHostnameFname[] = "hostname";
constexpr const char kClientsDirname[] = "authorized_clients";
constexpr const char kClientFileSuffix[] = ".auth";
constexpr size_t kClientFileSuffixLen = sizeof(kClientFileSuffix) - 1;
// Base32 carries 5 bits a character, so the 256 bits of a 32-byte x25519 key need 52 characters:
// 51 would hold only 255 bits.
constexpr size_t kClientKeyBase32Len = 52;

struct str_deleter {
  void operator()(char *s) const { vek_free(s); }
};
using str_ptr = std::unique_ptr<char, str_deleter>;

// The joined path is a heap string; str_ptr frees it on each way out of the caller, so the pointer
// from get() must not outlive the str_ptr.
str_ptr path_in(const char *dir, const char *name) {
  return str_ptr(hs_path_from_filename(dir, name));
}

// The identity key of the service directory DIR loaded with FLAGS at
// SEVERITY, or null.
ed25519_keypair_t *load_identity_key(const char *dir, uint32_t flags,
                                     int severity) {
  str_ptr base = path_in(dir, kKeyBaseName);
  return ed_key_init_from_file(base.get(), flags, severity, nullptr, 0, 0, 0,
                               nullptr, nullptr);
}

// Fills service->keys from the key files, creating them when the first attempt yields nothing.
// That attempt runs without KEYFILE_CREATE and only at LOG_INFO, because a service started for the
// first time has no keys yet and that deserves no warning. Returns -1 when creation fails as well.
int load_service_keys(hs_service_t *service) {
  const char *dir = service->config.directory_path;
  ed25519_keypair_t *kp = load_identity_key(dir, KEYFILE_SPLIT, LOG_INFO);
  if (!kp) {
    log_info(LD_REND, "Unable to load keys from %s. Generating it...", dir);
    kp = load_identity_key(
        dir, KEYFILE_CREATE | KEYFILE_SPLIT | KEYFILE_STRONG_RANDOM, LOG_WARN);
  }
  if (!kp) {
    log_warn(LD_REND, "Unable to generate keys and save in %s.", dir);
    return -1;
  }
  // Both halves are copied by value into the service, so the loaded pair can be freed right after.
  service->keys.identity_pk = kp->pubkey;
  service->keys.identity_sk = kp->seckey;
  ed25519_keypair_free(kp);
  return 0;
}

// Writes the onion address and a newline to the hostname file. service->onion_address must already
// be built, which is why load_configured_service calls this after hs_build_address.
int write_hostname(const hs_service_t *service) {
  const hs_service_config_t *config = &service->config;
  str_ptr path = path_in(config->directory_path, kHostnameFname);
  char *text = nullptr;
  vek_asprintf(&text, "%s.%s\n", service->onion_address, "onion");
  const int written = write_str_to_file_if_not_equal(path.get(), text);
  vek_free(text);
  if (written < 0) {
    log_warn(LD_REND, "Could not write onion address to hostname file %s",
             escaped(path.get()));
    return -1;
  }
  // Mode 0640 lets the owner read and write and the group read. A failing chmod only warns: the
  // file itself is written, so the service still loads.
  if (config->dir_group_readable && chmod(path.get(), 0640) < 0)
    log_warn(LD_FS, "Unable to make onion service hostname file %s "
             "group-readable.", escaped(path.get()));
  return 0;
}

bool is_client_file_name(const char *name) {
  const size_t len = strlen(name);
  // The strict comparison demands at least one character before the suffix: "a.auth" (6 > 5)
  // passes, while a bare ".auth" (5 > 5) does not. It also keeps the pointer arithmetic from
  // starting before the name.
  return len > kClientFileSuffixLen &&
         !strcmp(name + len - kClientFileSuffixLen, kClientFileSuffix);
}

// The client of the file NAME in CLIENTS_DIR, or null after a warning.
hs_service_authorized_client_t *load_client_file(const char *clients_dir,
                                                 const char *name) {
  log_info(LD_REND, "Loading a client authorization key file %s...", name);
  if (!is_client_file_name(name)) {
    log_warn(LD_REND, "Client authorization unrecognized filename %s. File "
             "must end in .auth. Ignoring.", name);
    return nullptr;
  }
  str_ptr path = path_in(clients_dir, name);
  char *content = read_file_to_str(path.get(), 0, nullptr);
  if (!content) {
    log_warn(LD_REND, "Client authorization file %s can't be read. "
             "Corrupted or verify permission? Ignoring.", path.get());
    return nullptr;
  }
  // The parser keeps no pointer into content, so the buffer can be wiped and freed at once,
  // whether or not parsing succeeded.
  hs_service_authorized_client_t *client = parse_authorized_client(content);
  memwipe(content, 0, strlen(content));
  vek_free(content);
  if (client)
    log_info(LD_REND, "Loaded a client authorization key file %s.", name);
  return client;
}

// Rebuilds config->clients from the files in the clients directory. A file that can't be used is
// skipped with a warning and doesn't fail the load; only a failed directory check or listing
// returns -1.
int load_client_keys(hs_service_t *service) {
  hs_service_config_t *config = &service->config;
  str_ptr clients_dir = path_in(config->directory_path, kClientsDirname);
  if (BUG(hs_check_service_private_dir(get_options()->User, clients_dir.get(),
                                       config->dir_group_readable, 1) < 0))
    return -1;
  // The old list goes first, so that loading again replaces the clients instead of adding
  // duplicates.
  service_clients_free(config->clients);
  config->clients = smartlist_new();
  smartlist_t *names = vek_listdir(clients_dir.get());
  if (!names) {
    log_warn(LD_REND, "Client authorization directory %s can't be listed.",
             clients_dir.get());
    return -1;
  }
  for (int i = 0; i < smartlist_len(names); ++i) {
    auto *name = static_cast<char *>(smartlist_get(names, i));
    if (hs_service_authorized_client_t *client =
            load_client_file(clients_dir.get(), name))
      smartlist_add(config->clients, client);
    // The listing owns its names, and each is freed here once its file is handled; smartlist_free
    // below releases only the list itself.
    vek_free(name);
  }
  smartlist_free(names);
  return 0;
}

// Runs the steps in the order they depend on each other: the directory must pass its check before
// keys are read or created in it, the address is derived from the public key, and the hostname
// file holds that address. The first failing step ends the load with -1, and files already written
// stay on disk.
int load_configured_service(hs_service_t *service) {
  const hs_service_config_t *config = &service->config;
  log_info(LD_REND, "Loading v3 onion service keys from %s",
           escaped(config->directory_path));
  if (hs_check_service_private_dir(get_options()->User, config->directory_path,
                                   config->dir_group_readable, 1) < 0 ||
      load_service_keys(service) < 0)
    return -1;
  // The address builder takes the version as one byte; the assertion keeps the cast below from
  // silently cutting a larger value.
  vek_assert(config->version <= UINT8_MAX);
  hs_build_address(&service->keys.identity_pk, uint8_t(config->version),
                   service->onion_address);
  if (write_hostname(service) < 0)
    return -1;
  return load_client_keys(service);
}

}  // namespace

// Turns a base32 public key into a new client owned by the caller, or returns null after logging
// at SEVERITY. The length is checked before anything is allocated, so only a failed decode has a
// client to free.
hs_service_authorized_client_t *parse_authorized_client_key(
    const char *key_b32, int severity) {
  vek_assert(key_b32);
  const size_t len = strlen(key_b32);
  if (len != kClientKeyBase32Len) {
    log_fn(severity, LD_REND, "Client authorization encoded base32 public key "
           "length is invalid: %s", safe_str_opts(nullptr, key_b32));
    return nullptr;
  }
  auto *client = vek_new_zero<hs_service_authorized_client_t>();
  uint8_t *key = client->client_pk.public_key;
  // 52 characters carry 260 bits, which gives 32 whole bytes; any other result means the text was
  // not valid base32.
  if (base32_decode(key, sizeof(client->client_pk.public_key), key_b32, len) !=
      int(sizeof(client->client_pk.public_key))) {
    log_fn(severity, LD_REND, "Client authorization public key cannot be "
           "decoded: %s", safe_str_opts(nullptr, key_b32));
    service_authorized_client_free_(client);
    return nullptr;
  }
  return client;
}

// Accepts exactly three fields separated by colons: "descriptor", "x25519" and the base32 key.
// Returns a client owned by the caller, or null after a warning.
hs_service_authorized_client_t *parse_authorized_client(const char *content) {
  vek_assert(content);
  smartlist_t *fields = smartlist_new();
  // Trimming drops the newline that usually ends the file, which would otherwise make the key 53
  // characters long and fail the length check. The 0 sets no limit on the number of fields, so a
  // fourth one is seen and rejected below.
  smartlist_split_string(fields, content, ":", SPLIT_TRIM_SPACE, 0);
  hs_service_authorized_client_t *client = nullptr;
  const auto field = [&](int i) {
    return static_cast<const char *>(smartlist_get(fields, i));
  };
  if (smartlist_len(fields) != 3) {
    log_warn(LD_REND, "Unknown format of client authorization file.");
  } else if (strcmp(field(0), "descriptor") != 0) {
    log_warn(LD_REND, "Client authorization auth type '%s' not supported.",
             field(0));
  } else if (strcmp(field(1), "x25519") != 0) {
    log_warn(LD_REND, "Client authorization key type '%s' not supported.",
             field(1));
  } else {
    client = parse_authorized_client_key(field(2), LOG_WARN);
  }
  for (int i = 0; i < smartlist_len(fields); ++i) {
    auto *f = static_cast<char *>(smartlist_get(fields, i));
    // The fields are copies of the file's text, key included, so they are wiped as the caller
    // wipes its own buffer. Each branch above, failing or not, comes through here.
    memwipe(f, 0, strlen(f));
    vek_free(f);
  }
  smartlist_free(fields);
  return client;
}

// Infers the version from the files: an identity key that loads means version three, and -1 means
// none could be loaded. Without KEYFILE_CREATE the probe never generates a key.
int hs_service_get_version_from_key(const hs_service_t *service) {
  vek_assert(service);
  vek_assert(service->config.directory_path);
  ed25519_keypair_t *kp = load_identity_key(service->config.directory_path,
                                            KEYFILE_SPLIT, LOG_DEBUG);
  if (!kp)
    return -1;
  ed25519_keypair_free(kp);
  return HS_VERSION_THREE;
}

// Loads the files of each staged service that has a directory, then installs the whole staging
// list. It is all or nothing for the map: one failure returns -1 before register_all_services.
// Ephemeral services are skipped here but installed with the rest.
int hs_service_load_all_keys(void) {
  // A reference to the global pointer, so setting it to null below clears the staging list itself
  // and not a local copy.
  smartlist_t *&staged = hs_service_staging_list();
  for (int i = 0; staged && i < smartlist_len(staged); ++i) {
    auto *service = static_cast<hs_service_t *>(smartlist_get(staged, i));
    if (!service->config.is_ephemeral && load_configured_service(service) < 0) {
      // The map keeps its services. The staged ones go: left staged, they
      // would be installed beside (and instead of) those of the next
      // reload.
      hs_service_list_free(staged);
      staged = nullptr;
      return -1;
    }
  }
  register_all_services();
  return 0;
}
